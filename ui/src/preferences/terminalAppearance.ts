// How the terminal palette and font size are chosen at start, kept, and brought in line with the
// application theme. Both live in the tab store; these are the rules it applies.

import { defaultPaletteFor, isPaletteId, TERMINAL_PALETTES, type PaletteMode } from "./terminalPalettes";

export const TERMINAL_THEME_STORAGE_KEY = "zelvaterm_term_theme";
export const FONT_SIZE_STORAGE_KEY = "zelvaterm_font_size";

export const MIN_FONT_SIZE = 10;
export const MAX_FONT_SIZE = 22;
export const DEFAULT_FONT_SIZE = 13;

/** The application theme the page carries on its root element ("light" or anything else). */
export function documentThemeMode(): PaletteMode {
  if (typeof document === "undefined") return "dark";
  return document.documentElement.dataset.theme === "light" ? "light" : "dark";
}

/** The palette at start: the stored id when it names a palette, else the default for the page's theme. */
export function initialTerminalTheme(stored: string | null, appMode: PaletteMode): string {
  return isPaletteId(stored) ? stored : defaultPaletteFor(appMode);
}

/**
 * The palette to use after the application switched to `appMode`: the current one when it already
 * matches that mode, else the mode's default.
 */
export function paletteForAppMode(current: string, appMode: PaletteMode): string {
  if (isPaletteId(current) && TERMINAL_PALETTES[current]!.mode === appMode) return current;
  return defaultPaletteFor(appMode);
}

/** The stored size when it is written as a whole number from 10 to 22, else 13. */
export function parseStoredFontSize(text: string | null): number {
  if (text === null || !/^\d{1,3}$/.test(text)) return DEFAULT_FONT_SIZE;
  const size = Number(text);
  return size >= MIN_FONT_SIZE && size <= MAX_FONT_SIZE ? size : DEFAULT_FONT_SIZE;
}

/** A size to keep: rounded to whole pixels and kept within 10 to 22; a non-number gives 13. */
export function clampFontSize(size: number): number {
  if (typeof size !== "number" || Number.isNaN(size)) return DEFAULT_FONT_SIZE;
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, Math.round(size)));
}
