// Which palettes the picker shows: those of the chosen mode whose name or id contains the search
// text, compared in lower case after trimming.

import type { PaletteMode, TerminalPalette } from "../preferences/terminalPalettes";

export type PaletteModeFilter = "all" | PaletteMode;

export function filterPalettes(
  palettes: Readonly<Record<string, TerminalPalette>>,
  mode: PaletteModeFilter,
  search: string,
): string[] {
  const needle = search.trim().toLowerCase();
  return Object.keys(palettes).filter((id) => {
    const palette = palettes[id]!;
    if (mode !== "all" && palette.mode !== mode) return false;
    if (!needle) return true;
    return palette.name.toLowerCase().includes(needle) || id.toLowerCase().includes(needle);
  });
}

/** "2K", "10K" for values of 1000 and more; the number itself below. */
export function scrollbackLabel(value: number): string {
  return value >= 1000 ? `${value / 1000}K` : String(value);
}
