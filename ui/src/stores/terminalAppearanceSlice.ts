// The tab store's terminal palette and font size with their actions. Kept in its own module so
// the tab store stays readable; the rules themselves are in preferences/terminalAppearance.

import { readStored, writeStored } from "../lib/storage";
// The application theme must be on the page before the starting palette is chosen from it.
import "./localeThemeStore";
import {
  clampFontSize,
  documentThemeMode,
  FONT_SIZE_STORAGE_KEY,
  initialTerminalTheme,
  paletteForAppMode,
  parseStoredFontSize,
  TERMINAL_THEME_STORAGE_KEY,
} from "../preferences/terminalAppearance";
import type { TerminalAppearanceSlice } from "./tabStoreState";

type Set = (partial: Partial<TerminalAppearanceSlice>) => void;
type Get = () => TerminalAppearanceSlice;

export function createTerminalAppearanceSlice(set: Set, get: Get): TerminalAppearanceSlice {
  return {
    terminalTheme: initialTerminalTheme(readStored(TERMINAL_THEME_STORAGE_KEY), documentThemeMode()),
    fontSize: parseStoredFontSize(readStored(FONT_SIZE_STORAGE_KEY)),
    setTerminalTheme(id) {
      writeStored(TERMINAL_THEME_STORAGE_KEY, id);
      set({ terminalTheme: id });
    },
    syncTerminalThemeWithApp(mode) {
      const current = get().terminalTheme;
      const next = paletteForAppMode(current, mode);
      if (next === current) return;
      writeStored(TERMINAL_THEME_STORAGE_KEY, next);
      set({ terminalTheme: next });
    },
    setFontSize(size) {
      const next = clampFontSize(size);
      writeStored(FONT_SIZE_STORAGE_KEY, String(next));
      set({ fontSize: next });
    },
  };
}
