import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { breakStorage, stubLanguages, stubSystemAppearance } from "../test/environment";
import { createLocaleThemeStore, LOCALE_STORAGE_KEY, THEME_STORAGE_KEY } from "./localeThemeStore";

const root = document.documentElement;

beforeEach(() => {
  localStorage.clear();
  delete root.dataset.theme;
  root.style.colorScheme = "";
  root.lang = "";
});
afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe("initial language", () => {
  it.each<[string, string | null, string[], "en" | "zh", string]>([
    ["stored zh wins over English browser languages", "zh", ["en-US"], "zh", "zh"],
    ["stored en wins over Chinese browser languages", "en", ["zh-CN"], "en", "en"],
    ["nothing stored: detection runs and its result is stored", null, ["en-US", "zh-CN"], "zh", "zh"],
    ["a stored fr counts as none and is replaced", "fr", ["en-GB"], "en", "en"],
    ["a stored ZH counts as none", "ZH", ["en-US"], "en", "en"],
  ])("%s", (_, stored, languages, expected, storedAfter) => {
    if (stored !== null) localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    stubLanguages(languages);
    stubSystemAppearance("dark");
    const store = createLocaleThemeStore();
    expect(store.getState().resolvedLocale).toBe(expected);
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe(storedAfter);
    expect(root.lang).toBe(expected);
  });
});

describe("initial theme", () => {
  it.each<[string, string | null, "light" | "dark", string, string]>([
    ["nothing stored gives dark", null, "light", "dark", "dark"],
    ["stored light", "light", "dark", "light", "light"],
    ["stored system follows a light system", "system", "light", "system", "light"],
    ["stored system follows a dark system", "system", "dark", "system", "dark"],
    ["an unknown stored value gives dark", "blue", "light", "dark", "dark"],
  ])("%s", (_, stored, system, preference, resolved) => {
    if (stored !== null) localStorage.setItem(THEME_STORAGE_KEY, stored);
    stubLanguages(["en"]);
    stubSystemAppearance(system);
    const state = createLocaleThemeStore().getState();
    expect(state.themePreference).toBe(preference);
    expect(state.systemTheme).toBe(system);
    expect(state.resolvedTheme).toBe(resolved);
    expect(root.dataset.theme).toBe(resolved);
    expect(root.style.colorScheme).toBe(resolved);
  });

  it("leaves an unknown stored theme in storage as it is", () => {
    localStorage.setItem(THEME_STORAGE_KEY, "blue");
    stubSystemAppearance("dark");
    createLocaleThemeStore();
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("blue");
  });
});

describe("locale and theme actions", () => {
  it("setLocale stores the language, sets the document language and publishes it", () => {
    stubLanguages(["en-US"]);
    stubSystemAppearance("dark");
    const store = createLocaleThemeStore();
    store.getState().setLocale("zh");
    expect(store.getState().resolvedLocale).toBe("zh");
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("zh");
    expect(root.lang).toBe("zh");
  });

  it("setThemePreference stores it, reads the system afresh and applies the resolved theme", () => {
    const system = stubSystemAppearance("dark");
    const store = createLocaleThemeStore();
    system.set("light");
    store.getState().setThemePreference("system");
    expect(store.getState()).toMatchObject({ themePreference: "system", systemTheme: "light", resolvedTheme: "light" });
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe("system");
    expect(root.dataset.theme).toBe("light");
    store.getState().setThemePreference("dark");
    expect(store.getState().resolvedTheme).toBe("dark");
    expect(root.style.colorScheme).toBe("dark");
  });

  it("refreshSystemTheme turns a theme that follows the system light without a reload", () => {
    localStorage.setItem(THEME_STORAGE_KEY, "system");
    const system = stubSystemAppearance("dark");
    const store = createLocaleThemeStore();
    expect(root.dataset.theme).toBe("dark");
    system.set("light");
    store.getState().refreshSystemTheme();
    expect(store.getState()).toMatchObject({ systemTheme: "light", resolvedTheme: "light" });
    expect(root.dataset.theme).toBe("light");
  });

  it("refreshSystemTheme keeps a fixed preference", () => {
    localStorage.setItem(THEME_STORAGE_KEY, "dark");
    const system = stubSystemAppearance("dark");
    const store = createLocaleThemeStore();
    system.set("light");
    store.getState().refreshSystemTheme();
    expect(store.getState()).toMatchObject({ systemTheme: "light", resolvedTheme: "dark" });
  });
});

describe("with broken storage", () => {
  it("detects the language, starts dark and still changes in memory", () => {
    localStorage.setItem(LOCALE_STORAGE_KEY, "en");
    breakStorage();
    expect(() => localStorage.getItem(LOCALE_STORAGE_KEY)).toThrow();
    stubLanguages(["zh-CN"]);
    const system = stubSystemAppearance("dark");
    const store = createLocaleThemeStore();
    expect(store.getState()).toMatchObject({ resolvedLocale: "zh", themePreference: "dark" });
    store.getState().setLocale("en");
    store.getState().setThemePreference("system");
    system.set("light");
    store.getState().refreshSystemTheme();
    expect(store.getState()).toMatchObject({ resolvedLocale: "en", themePreference: "system", resolvedTheme: "light" });
  });
});

describe("without media queries", () => {
  it("counts the system as dark", () => {
    localStorage.setItem(THEME_STORAGE_KEY, "system");
    const original = window.matchMedia;
    // @ts-expect-error: a webview without media queries
    window.matchMedia = undefined;
    try {
      expect(createLocaleThemeStore().getState().resolvedTheme).toBe("dark");
    } finally {
      window.matchMedia = original;
    }
  });
});
