// The two languages of the interface and how the first one is chosen.

export type Locale = "en" | "zh";

export const LOCALES: readonly Locale[] = ["en", "zh"];

export function isLocale(value: unknown): value is Locale {
  return value === "en" || value === "zh";
}

/** What `detectLocale` reads of the browser: its preferred languages, most wanted first. */
export interface LanguagePreferences {
  languages?: readonly string[] | null;
  language?: string | null;
}

function browserLanguages(): LanguagePreferences | undefined {
  return typeof navigator === "undefined" ? undefined : navigator;
}

/**
 * "zh" when any of the browser's preferred languages is a Chinese one (starts with "zh" in any
 * letter case), else "en". The single `language` stands in when the list is empty; outside a
 * browser the answer is "en".
 */
export function detectLocale(preferences: LanguagePreferences | undefined = browserLanguages()): Locale {
  if (!preferences) return "en";
  const list = preferences.languages && preferences.languages.length > 0 ? preferences.languages : [preferences.language];
  for (const entry of list) {
    if (typeof entry === "string" && entry.toLowerCase().startsWith("zh")) return "zh";
  }
  return "en";
}
