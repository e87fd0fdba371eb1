import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { dictionary, type LocaleDictionary } from "./dictionary";

/** The texts of the language in use; the component re-renders when the language changes. */
export function useDictionary(): LocaleDictionary {
  const locale = useLocaleThemeStore((state) => state.resolvedLocale);
  return dictionary[locale];
}
