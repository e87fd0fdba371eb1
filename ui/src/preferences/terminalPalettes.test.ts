import { describe, expect, it } from "vitest";
import {
  defaultPaletteFor,
  isPaletteId,
  TERMINAL_PALETTE_IDS,
  TERMINAL_PALETTES,
  type TerminalTheme,
} from "./terminalPalettes";

const THEME_KEYS: (keyof TerminalTheme)[] = [
  "background",
  "foreground",
  "cursor",
  "cursorAccent",
  "selectionBackground",
  "black",
  "red",
  "green",
  "yellow",
  "blue",
  "magenta",
  "cyan",
  "white",
  "brightBlack",
  "brightRed",
  "brightGreen",
  "brightYellow",
  "brightBlue",
  "brightMagenta",
  "brightCyan",
  "brightWhite",
];

const TABLE: [id: string, name: string, mode: "dark" | "light", swatch: string][] = [
  ["fernglade-dark", "Fernglade Dark", "dark", "#00cc74"],
  ["fernglade-light", "Fernglade Light", "light", "#00a86b"],
  ["tokyo-night", "Tokyo Night", "dark", "#7aa2f7"],
  ["kanagawa-wave", "Kanagawa Wave", "dark", "#7e9cd8"],
  ["kanagawa-dragon", "Kanagawa Dragon", "dark", "#8ba4b0"],
  ["kanagawa-lotus", "Kanagawa Lotus", "light", "#cc6d00"],
  ["everforest-dark", "Everforest Dark", "dark", "#a7c080"],
  ["everforest-light", "Everforest Light", "light", "#8da101"],
  ["night-owl", "Night Owl", "dark", "#82aaff"],
  ["light-owl", "Light Owl", "light", "#4876d6"],
  ["aura", "Aura", "dark", "#a277ff"],
  ["rose-pine", "Rosé Pine", "dark", "#ebbcba"],
  ["rose-pine-moon", "Rosé Pine Moon", "dark", "#ea9a97"],
  ["rose-pine-dawn", "Rosé Pine Dawn", "light", "#d7827e"],
  ["cobalt2", "Cobalt2", "dark", "#ffc600"],
  ["bluecove-dark", "Bluecove Dark", "dark", "#58a6ff"],
  ["bluecove-light", "Bluecove Light (Paper)", "light", "#0969da"],
  ["ayu-dark", "Ayu Dark", "dark", "#ffb454"],
  ["ayu-light", "Ayu Light", "light", "#ff9940"],
  ["cyberpunk", "Cyberpunk", "dark", "#ff2a6d"],
  ["cyberpunk-scarlet", "Cyberpunk Scarlet", "dark", "#ff0055"],
  ["catppuccin", "Catppuccin Mocha", "dark", "#cba6f7"],
  ["dracula", "Dracula", "dark", "#bd93f9"],
  ["one-dark", "One Dark Pro", "dark", "#61afef"],
  ["nord-dark", "Nord Dark", "dark", "#88c0d0"],
  ["nord-light", "Nord Light", "light", "#5e81ac"],
  ["monokai", "Monokai", "dark", "#a6e22e"],
  ["solarized-dark", "Solarized Dark", "dark", "#268bd2"],
  ["solarized-light", "Solarized Light", "light", "#268bd2"],
  ["material-dark", "Material Dark", "dark", "#80cbc4"],
  ["material-light", "Material Light", "light", "#39adb5"],
  ["homebrew", "Homebrew", "dark", "#00ff00"],
  ["hacker-blue", "Hacker Blue", "dark", "#00b4ff"],
];

// Written out in full: the two defaults and one telling row.
const FULL: Record<string, string[]> = {
  "tokyo-night": [
    "#0d0f14", "#c0caf5", "#7aa2f7", "#0d0f14", "rgba(122, 162, 247, 0.25)",
    "#15161e", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff", "#a9b1d6",
    "#414868", "#f7768e", "#9ece6a", "#e0af68", "#7aa2f7", "#bb9af7", "#7dcfff", "#c0caf5",
  ],
  "bluecove-light": [
    "#ffffff", "#1f2328", "#0969da", "#ffffff", "rgba(9, 105, 218, 0.18)",
    "#1f2328", "#cf222e", "#116329", "#9a6700", "#0969da", "#8250df", "#1b7c83", "#57606a",
    "#6e7781", "#a40e26", "#1a7f37", "#bf8700", "#218bff", "#a475f9", "#3192aa", "#0f172a",
  ],
  homebrew: [
    "#000000", "#00ff00", "#38fe27", "#000000", "rgba(0, 255, 0, 0.24)",
    "#000000", "#ff3b30", "#00d900", "#d9d900", "#3478f6", "#e500e5", "#00d9d9", "#bfbfbf",
    "#666666", "#ff6961", "#33ff33", "#ffff33", "#6699ff", "#ff66ff", "#66ffff", "#ffffff",
  ],
};

const HEX = /^#[0-9a-f]{6}$/;
const RGBA = /^rgba\((\d{1,3}), (\d{1,3}), (\d{1,3}), (0(?:\.\d+)?|1)\)$/;

function rgb(hex: string): [number, number, number] {
  return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)) as [number, number, number];
}

// WCAG relative luminance, 0 for black to 1 for white.
function luminance(hex: string): number {
  const [r, g, b] = rgb(hex).map((channel) => {
    const c = channel / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }) as [number, number, number];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

describe("terminal palettes", () => {
  it("has the 33 palettes of the table in order, 23 dark and 10 light", () => {
    expect(TERMINAL_PALETTE_IDS).toEqual(TABLE.map(([id]) => id));
    expect(TABLE.filter(([, , mode]) => mode === "dark")).toHaveLength(23);
  });

  it.each(TABLE)("%s has its name, mode and swatch", (id, name, mode, swatch) => {
    expect(TERMINAL_PALETTES[id]).toMatchObject({ name, mode, swatch });
  });

  it.each(TERMINAL_PALETTE_IDS)("%s has all 21 colours in order, as lower-case hex", (id) => {
    const theme = TERMINAL_PALETTES[id]!.theme;
    expect(Object.keys(theme)).toEqual(THEME_KEYS);
    for (const key of THEME_KEYS) {
      if (key === "selectionBackground") continue;
      expect(theme[key], `${id}.${key}`).toMatch(HEX);
    }
    expect(TERMINAL_PALETTES[id]!.swatch).toMatch(HEX);
  });

  it.each(TERMINAL_PALETTE_IDS)("%s selects in its swatch colour at an alpha from 0.18 to 0.28", (id) => {
    const { swatch, theme } = TERMINAL_PALETTES[id]!;
    const match = RGBA.exec(theme.selectionBackground);
    expect(match, theme.selectionBackground).not.toBeNull();
    const [, r, g, b, alpha] = match!;
    expect([Number(r), Number(g), Number(b)]).toEqual(rgb(swatch));
    expect(Number(alpha)).toBeGreaterThanOrEqual(0.18);
    expect(Number(alpha)).toBeLessThanOrEqual(0.28);
  });

  it.each(TERMINAL_PALETTE_IDS)("%s draws the cursor's text in the background colour", (id) => {
    const theme = TERMINAL_PALETTES[id]!.theme;
    expect(theme.cursorAccent).toBe(theme.background);
  });

  const light = TABLE.filter(([, , mode]) => mode === "light").map(([id]) => id);
  it.each(light)("%s keeps white a mid grey and bright white dark, on a light background", (id) => {
    const theme = TERMINAL_PALETTES[id]!.theme;
    expect(luminance(theme.background)).toBeGreaterThan(0.7);
    expect(luminance(theme.white)).toBeLessThan(0.45);
    expect(luminance(theme.white)).toBeGreaterThan(0.05);
    expect(luminance(theme.brightWhite)).toBeLessThan(luminance(theme.white));
  });

  const dark = TABLE.filter(([, , mode]) => mode === "dark").map(([id]) => id);
  it.each(dark)("%s has a dark background", (id) => {
    expect(luminance(TERMINAL_PALETTES[id]!.theme.background)).toBeLessThan(0.1);
  });

  it.each(TERMINAL_PALETTE_IDS)("%s keeps its text readable on its background", (id) => {
    const theme = TERMINAL_PALETTES[id]!.theme;
    const [lighter, darker] = [luminance(theme.foreground), luminance(theme.background)].sort((a, b) => b - a);
    // Solarized Light, at about 4.1, is the lowest contrast among the published palettes.
    expect((lighter! + 0.05) / (darker! + 0.05)).toBeGreaterThan(4);
  });

  it.each(Object.entries(FULL))("%s has exactly its published colours", (id, colours) => {
    const theme = TERMINAL_PALETTES[id]!.theme;
    expect(THEME_KEYS.map((key) => theme[key])).toEqual(colours);
  });

  it.each([
    ["dracula", true],
    ["tokyo-night ", false],
    ["Dracula", false],
    ["constructor", false],
    ["toString", false],
    ["__proto__", false],
    [undefined, false],
  ])("knows whether %j names a palette", (id, known) => {
    expect(isPaletteId(id)).toBe(known);
  });

  it("defaults to tokyo-night for dark and bluecove-light for light", () => {
    expect(defaultPaletteFor("dark")).toBe("tokyo-night");
    expect(defaultPaletteFor("light")).toBe("bluecove-light");
  });

  it("cannot be changed at run time", () => {
    expect(Object.isFrozen(TERMINAL_PALETTES)).toBe(true);
    expect(Object.isFrozen(TERMINAL_PALETTES["dracula"]!.theme)).toBe(true);
  });
});
