// Choosing the application theme also brings the terminal palette in line with the theme in use.

import { useLocaleThemeStore, type ThemePreference } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";

export function chooseThemePreference(preference: ThemePreference): void {
  useLocaleThemeStore.getState().setThemePreference(preference);
  useTabStore.getState().syncTerminalThemeWithApp(useLocaleThemeStore.getState().resolvedTheme);
}
