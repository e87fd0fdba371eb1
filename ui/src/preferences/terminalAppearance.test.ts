import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createTabStore } from "../stores/tabStore";
import { breakStorage } from "../test/environment";
import {
  clampFontSize,
  FONT_SIZE_STORAGE_KEY,
  initialTerminalTheme,
  paletteForAppMode,
  parseStoredFontSize,
  TERMINAL_THEME_STORAGE_KEY,
} from "./terminalAppearance";

beforeEach(() => {
  localStorage.clear();
  delete document.documentElement.dataset.theme;
});
afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
  delete document.documentElement.dataset.theme;
});

describe("initialTerminalTheme", () => {
  it.each<[string | null, "dark" | "light", string]>([
    ["dracula", "light", "dracula"],
    ["solarized-light", "dark", "solarized-light"],
    [null, "dark", "tokyo-night"],
    [null, "light", "bluecove-light"],
    ["tokyo-night ", "light", "bluecove-light"],
    ["Dracula", "dark", "tokyo-night"],
    ["constructor", "dark", "tokyo-night"],
    ["", "light", "bluecove-light"],
  ])("stored %j with a %s application gives %s", (stored, mode, expected) => {
    expect(initialTerminalTheme(stored, mode)).toBe(expected);
  });
});

describe("paletteForAppMode", () => {
  it.each<[string, "dark" | "light", string]>([
    ["dracula", "light", "bluecove-light"],
    ["solarized-light", "light", "solarized-light"],
    ["solarized-light", "dark", "tokyo-night"],
    ["dracula", "dark", "dracula"],
    ["unknown", "dark", "tokyo-night"],
    ["unknown", "light", "bluecove-light"],
  ])("%s after switching to %s gives %s", (current, mode, expected) => {
    expect(paletteForAppMode(current, mode)).toBe(expected);
  });
});

describe("font size", () => {
  it.each<[string | null, number]>([
    [null, 13],
    ["10", 10],
    ["22", 22],
    ["16", 16],
    ["22.5", 13],
    ["9", 13],
    ["23", 13],
    ["", 13],
    ["1e1", 13],
    ["0x10", 13],
    ["14px", 13],
    ["-12", 13],
  ])("stored %j reads as %d", (text, expected) => {
    expect(parseStoredFontSize(text)).toBe(expected);
  });

  it.each<[number, number]>([
    [40, 22],
    [4, 10],
    [15, 15],
    [15.6, 16],
    [Number.NaN, 13],
    [Infinity, 22],
  ])("a size of %d is kept as %d", (size, expected) => {
    expect(clampFontSize(size)).toBe(expected);
  });
});

describe("the tab store's palette and font size", () => {
  it("start from storage, or from the page's theme and 13", () => {
    document.documentElement.dataset.theme = "light";
    expect(createTabStore().getState()).toMatchObject({ terminalTheme: "bluecove-light", fontSize: 13 });
    localStorage.setItem(TERMINAL_THEME_STORAGE_KEY, "nord-dark");
    localStorage.setItem(FONT_SIZE_STORAGE_KEY, "17");
    expect(createTabStore().getState()).toMatchObject({ terminalTheme: "nord-dark", fontSize: 17 });
  });

  it("fall back to the defaults when storage cannot be read", () => {
    localStorage.setItem(TERMINAL_THEME_STORAGE_KEY, "dracula");
    breakStorage();
    expect(createTabStore().getState()).toMatchObject({ terminalTheme: "tokyo-night", fontSize: 13 });
  });

  it("store a chosen palette and a clamped font size", () => {
    const store = createTabStore();
    store.getState().setTerminalTheme("monokai");
    store.getState().setFontSize(40);
    expect(store.getState()).toMatchObject({ terminalTheme: "monokai", fontSize: 22 });
    expect(localStorage.getItem(TERMINAL_THEME_STORAGE_KEY)).toBe("monokai");
    expect(localStorage.getItem(FONT_SIZE_STORAGE_KEY)).toBe("22");
  });

  it("follow the application theme only when the palette does not match it", () => {
    const store = createTabStore();
    store.getState().setTerminalTheme("dracula");
    store.getState().syncTerminalThemeWithApp("light");
    expect(store.getState().terminalTheme).toBe("bluecove-light");
    expect(localStorage.getItem(TERMINAL_THEME_STORAGE_KEY)).toBe("bluecove-light");

    store.getState().setTerminalTheme("solarized-light");
    store.getState().syncTerminalThemeWithApp("light");
    expect(store.getState().terminalTheme).toBe("solarized-light");
    store.getState().syncTerminalThemeWithApp("dark");
    expect(store.getState().terminalTheme).toBe("tokyo-night");
  });

  it("keep working in memory when storage refuses writes", () => {
    breakStorage({ reads: false });
    const store = createTabStore();
    store.getState().setFontSize(18);
    store.getState().setTerminalTheme("aura");
    expect(store.getState()).toMatchObject({ terminalTheme: "aura", fontSize: 18 });
  });
});
