import { useLocaleThemeStore } from "./localeThemeStore";
import { dictionary, type LocaleDictionary } from "../i18n/dictionary";

/** The texts of the language in use; the component re-renders when the language changes. */
export function useDictionary(): LocaleDictionary {
  const locale = useLocaleThemeStore((state) => state.resolvedLocale);
  return dictionary[locale];
}
