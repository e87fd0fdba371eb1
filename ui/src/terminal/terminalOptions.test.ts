import { describe, expect, it } from "vitest";
import { DEFAULT_CLIENT_PREFERENCES } from "../preferences/clientPreferences";
import { TERMINAL_PALETTES } from "../preferences/terminalPalettes";
import {
  initialTerminalOptions,
  liveTerminalOptions,
  paneBackground,
  panePadding,
  terminalFontFamily,
  terminalTheme,
  translucentBackground,
} from "./terminalOptions";

describe("wallpaper transparency", () => {
  it.each([
    ["#0c1210", 26, "rgba(12, 18, 16, 0.74)"],
    ["#FFFFFF", 8, "rgba(255, 255, 255, 0.92)"],
    ["#000000", 3, "rgba(0, 0, 0, 0.92)"],
    ["#000000", 80, "rgba(0, 0, 0, 0.52)"],
    ["#102030", 20.6, "rgba(16, 32, 48, 0.79)"],
    ["#abc", 26, "#abc"],
    ["rgba(1, 2, 3, 0.5)", 26, "rgba(1, 2, 3, 0.5)"],
  ])("turns background %s at strength %d into %s", (background, strength, expected) => {
    expect(translucentBackground(background, strength)).toBe(expected);
  });

  it("keeps the palette as it is without a wallpaper and falls back to the default palette", () => {
    expect(terminalTheme("dracula-not-a-palette", null)).toEqual(TERMINAL_PALETTES["tokyo-night"]!.theme);
    expect(paneBackground("tokyo-night", false)).toBe(TERMINAL_PALETTES["tokyo-night"]!.theme.background);
    expect(paneBackground("tokyo-night", true)).toBe("transparent");
    expect(terminalTheme("tokyo-night", 20).background).toMatch(/^rgba\(/);
  });
});

describe("terminal options", () => {
  const inputs = { preferences: { ...DEFAULT_CLIENT_PREFERENCES, cursor: "bar" as const, blink: false, terminalPadding: "spacious" as const }, paletteId: "tokyo-night", fontSize: 15, wallpaperStrength: null };

  it("takes the preferences, the font size and the palette", () => {
    expect(liveTerminalOptions(inputs)).toMatchObject({
      cursorBlink: false,
      cursorStyle: "bar",
      fontSize: 15,
      fontWeight: 400,
      fontWeightBold: 700,
      drawBoldTextInBrightColors: true,
      lineHeight: 1.25,
      letterSpacing: 0,
      allowTransparency: false,
    });
    expect(liveTerminalOptions(inputs).fontFamily).toMatch(/^"JetBrains Mono"/);
    expect(liveTerminalOptions({ ...inputs, wallpaperStrength: 30 }).allowTransparency).toBe(true);
    expect(initialTerminalOptions(inputs)).toMatchObject({ scrollback: 10000, customGlyphs: true, fastScrollModifier: "alt", scrollSensitivity: 1.5, smoothScrollDuration: 0, allowProposedApi: true });
    expect(panePadding(inputs.preferences)).toBe(18);
  });
});

describe("terminal font family", () => {
  it.each([
    ["jetbrains-mono", '"JetBrains Mono", "SF Mono", Menlo, "Cascadia Mono", Consolas, "Noto Sans Mono", "DejaVu Sans Mono", "Noto Sans Mono CJK SC", "Noto Color Emoji", monospace'],
    ["system-mono", 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", "Noto Sans Mono", "DejaVu Sans Mono", "Noto Sans Mono CJK SC", "Noto Color Emoji", monospace'],
    ["unknown", '"JetBrains Mono", "SF Mono", Menlo, "Cascadia Mono", Consolas, "Noto Sans Mono", "DejaVu Sans Mono", "Noto Sans Mono CJK SC", "Noto Color Emoji", monospace'],
  ])("%s keeps its own families first and falls back to the installed faces before the generic one", (id, family) => {
    expect(terminalFontFamily(id)).toBe(family);
  });
});
