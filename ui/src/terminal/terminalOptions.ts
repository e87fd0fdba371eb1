// The terminal's options from the user's preferences, the chosen palette and font size, and the
// wallpaper: with a wallpaper shown, the palette background turns translucent so it shows through.

import type { ITerminalOptions, ITheme } from "@xterm/xterm";
import { TERMINAL_PADDING_PIXELS, type ClientPreferences } from "../preferences/clientPreferences";
import { fontCssFamily } from "../preferences/terminalFonts";
import { DEFAULT_DARK_PALETTE, isPaletteId, TERMINAL_PALETTES, type TerminalTheme } from "../preferences/terminalPalettes";

export const MIN_WALLPAPER_SHADE = 8;
export const MAX_WALLPAPER_SHADE = 48;

const HEX_COLOUR = /^#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/;

/** "#rrggbb" as rgba with alpha 1 − s/100 (s rounded, kept within 8..48); other colours unchanged. */
export function translucentBackground(background: string, strength: number): string {
  const match = HEX_COLOUR.exec(background);
  if (!match) return background;
  const s = Math.min(MAX_WALLPAPER_SHADE, Math.max(MIN_WALLPAPER_SHADE, Math.round(strength)));
  const [red, green, blue] = match.slice(1, 4).map((hex) => parseInt(hex, 16));
  return `rgba(${red}, ${green}, ${blue}, ${1 - s / 100})`;
}

/** The palette's colours; an unknown palette id falls back to the default dark palette. */
export function paletteTheme(paletteId: string): TerminalTheme {
  return TERMINAL_PALETTES[isPaletteId(paletteId) ? paletteId : DEFAULT_DARK_PALETTE]!.theme;
}

/** The theme handed to the terminal: the palette, its background translucent under a wallpaper. */
export function terminalTheme(paletteId: string, wallpaperStrength: number | null): ITheme {
  const theme = paletteTheme(paletteId);
  if (wallpaperStrength === null) return { ...theme };
  return { ...theme, background: translucentBackground(theme.background, wallpaperStrength) };
}

/** The pane's own background: transparent under a wallpaper, else the palette background. */
export function paneBackground(paletteId: string, wallpaperShown: boolean): string {
  return wallpaperShown ? "transparent" : paletteTheme(paletteId).background;
}

/**
 * Families the terminal falls back to for what the chosen font lacks, all installed by the set-up
 * script: a broad monospace face for other scripts, a monospace CJK face (two cells a glyph, as the
 * terminal counts them) and a colour emoji face. They stand before the generic family, which would
 * otherwise answer first and draw empty boxes.
 */
export const FALLBACK_FONT_FAMILIES = ["Noto Sans Mono", "DejaVu Sans Mono", "Noto Sans Mono CJK SC", "Noto Color Emoji"];

const GENERIC_FAMILY = /^(monospace|ui-monospace|sans-serif|serif|system-ui)$/;

/** The chosen font's family list with the fallback families before its trailing generic family. */
export function terminalFontFamily(fontId: string): string {
  const families = fontCssFamily(fontId).split(", ");
  const generic = families.length > 0 && GENERIC_FAMILY.test(families[families.length - 1]!) ? [families.pop()!] : [];
  const fallbacks = FALLBACK_FONT_FAMILIES.filter((name) => !families.includes(`"${name}"`)).map((name) => `"${name}"`);
  return [...families, ...fallbacks, ...generic].join(", ");
}

export function panePadding(preferences: ClientPreferences): number {
  return TERMINAL_PADDING_PIXELS[preferences.terminalPadding];
}

export interface AppearanceInputs {
  preferences: ClientPreferences;
  paletteId: string;
  fontSize: number;
  /** The wallpaper's strength, or null when no wallpaper is shown. */
  wallpaperStrength: number | null;
}

/** The options that follow the user's changes while the terminal runs. */
export function liveTerminalOptions({ preferences, paletteId, fontSize, wallpaperStrength }: AppearanceInputs): ITerminalOptions {
  return {
    cursorBlink: preferences.blink,
    cursorStyle: preferences.cursor,
    fontSize,
    fontFamily: terminalFontFamily(preferences.fontFamily),
    fontWeight: preferences.fontWeight,
    fontWeightBold: preferences.fontWeightBold,
    drawBoldTextInBrightColors: preferences.drawBoldInBrightColors,
    lineHeight: preferences.lineHeight,
    letterSpacing: preferences.letterSpacing,
    allowTransparency: wallpaperStrength !== null,
    theme: terminalTheme(paletteId, wallpaperStrength),
  };
}

/** Every option at creation; `scrollback` applies only to terminals created afterwards. */
export function initialTerminalOptions(inputs: AppearanceInputs): ITerminalOptions {
  return {
    ...liveTerminalOptions(inputs),
    scrollback: inputs.preferences.scrollback,
    customGlyphs: true,
    fastScrollModifier: "alt",
    scrollSensitivity: 1.5,
    smoothScrollDuration: 0,
    allowProposedApi: true,
  };
}
