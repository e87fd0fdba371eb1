// The two-button language switch of the title bar and the startup screen. Each button names its
// language in that language, so the labels are the same whichever language is in use.

import { useDictionary } from "../stores/useDictionary";
import { useLocaleThemeStore } from "../stores/localeThemeStore";

const CHINESE_LABEL = "中文";
const ENGLISH_LABEL = "EN";

export function LanguageSwitch() {
  const t = useDictionary();
  const locale = useLocaleThemeStore((state) => state.resolvedLocale);
  const setLocale = useLocaleThemeStore((state) => state.setLocale);
  return (
    <div className="kx-segmented" role="group" aria-label={t.titleBar.language} data-testid="language-switch">
      <button
        type="button"
        lang="zh"
        aria-pressed={locale === "zh"}
        onClick={() => setLocale("zh")}
        data-testid="language-zh"
      >
        {CHINESE_LABEL}
      </button>
      <button
        type="button"
        lang="en"
        aria-pressed={locale === "en"}
        onClick={() => setLocale("en")}
        data-testid="language-en"
      >
        {ENGLISH_LABEL}
      </button>
    </div>
  );
}
