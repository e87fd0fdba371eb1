// Language and application theme. The initial state is read when this module is evaluated and
// applied to the document at once, so the first paint already has the right theme and language.

import { create } from "zustand";
import { detectLocale, isLocale, type Locale } from "../i18n/locale";
import { readStored, writeStored } from "../lib/storage";

export type ThemePreference = "dark" | "light" | "system";
export type ThemeMode = "dark" | "light";

export const LOCALE_STORAGE_KEY = "zelvaterm_locale_pref";
export const THEME_STORAGE_KEY = "zelvaterm_theme_pref";
export const SYSTEM_LIGHT_QUERY = "(prefers-color-scheme: light)";

export interface LocaleThemeState {
  resolvedLocale: Locale;
  themePreference: ThemePreference;
  systemTheme: ThemeMode;
  resolvedTheme: ThemeMode;
}

export interface LocaleThemeActions {
  setLocale(locale: Locale): void;
  setThemePreference(preference: ThemePreference): void;
  refreshSystemTheme(): void;
}

export type LocaleThemeStore = LocaleThemeState & LocaleThemeActions;

export function isThemePreference(value: unknown): value is ThemePreference {
  return value === "dark" || value === "light" || value === "system";
}

/** The system appearance: "light" when the light media query matches, else (and without media queries) "dark". */
export function readSystemTheme(): ThemeMode {
  try {
    if (typeof window === "undefined" || typeof window.matchMedia !== "function") return "dark";
    return window.matchMedia(SYSTEM_LIGHT_QUERY).matches ? "light" : "dark";
  } catch {
    return "dark";
  }
}

export function resolveTheme(preference: ThemePreference, system: ThemeMode): ThemeMode {
  return preference === "system" ? system : preference;
}

/** Sets the root element's theme attribute and colour scheme. */
export function applyTheme(mode: ThemeMode): void {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  root.dataset.theme = mode;
  root.style.colorScheme = mode;
}

export function applyLocale(locale: Locale): void {
  if (typeof document === "undefined") return;
  document.documentElement.lang = locale;
}

function storedThemePreference(): ThemePreference {
  const stored = readStored(THEME_STORAGE_KEY);
  // An unknown stored value counts as "dark" but is left in storage as it is.
  return isThemePreference(stored) ? stored : "dark";
}

/**
 * Reads the stored language and theme. A missing or unknown stored language is replaced at once
 * by the detected one.
 */
export function readInitialLocaleTheme(): LocaleThemeState {
  const storedLocale = readStored(LOCALE_STORAGE_KEY);
  let resolvedLocale: Locale;
  if (isLocale(storedLocale)) {
    resolvedLocale = storedLocale;
  } else {
    resolvedLocale = detectLocale();
    writeStored(LOCALE_STORAGE_KEY, resolvedLocale);
  }
  const themePreference = storedThemePreference();
  const systemTheme = readSystemTheme();
  return { resolvedLocale, themePreference, systemTheme, resolvedTheme: resolveTheme(themePreference, systemTheme) };
}

/** Builds a store from the current storage and environment and applies its state to the document. */
export function createLocaleThemeStore() {
  const initial = readInitialLocaleTheme();
  applyTheme(initial.resolvedTheme);
  applyLocale(initial.resolvedLocale);

  return create<LocaleThemeStore>()((set, get) => ({
    ...initial,
    setLocale(locale) {
      writeStored(LOCALE_STORAGE_KEY, locale);
      applyLocale(locale);
      set({ resolvedLocale: locale });
    },
    setThemePreference(preference) {
      writeStored(THEME_STORAGE_KEY, preference);
      const systemTheme = readSystemTheme();
      const resolvedTheme = resolveTheme(preference, systemTheme);
      applyTheme(resolvedTheme);
      set({ themePreference: preference, systemTheme, resolvedTheme });
    },
    refreshSystemTheme() {
      const systemTheme = readSystemTheme();
      const resolvedTheme = resolveTheme(storedThemePreferenceOr(get().themePreference), systemTheme);
      applyTheme(resolvedTheme);
      set({ systemTheme, resolvedTheme });
    },
  }));
}

// The preference in effect: what storage holds when it can be read and is valid, else the one in
// memory (a storage failure must not undo the user's choice for this run).
function storedThemePreferenceOr(current: ThemePreference): ThemePreference {
  const stored = readStored(THEME_STORAGE_KEY);
  return isThemePreference(stored) ? stored : current;
}

export const useLocaleThemeStore = createLocaleThemeStore();
