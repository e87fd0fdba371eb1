// The title bar's assistant toggle; its tooltip names the shortcut of this platform.

import { isMacPlatform } from "../lib/platform";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { shortcutLabels } from "../models/shortcuts";
import { useAssistantStore } from "./assistantStore";
import { ASSISTANT_TEXTS } from "./texts";

export function AssistantButton() {
  const locale = useLocaleThemeStore((s) => s.resolvedLocale);
  const open = useAssistantStore((s) => s.open);
  const label = ASSISTANT_TEXTS[locale].toggle(shortcutLabels(isMacPlatform()).assistant);
  return (
    <button
      type="button"
      className="kx-icon-btn text-[12px] font-semibold tracking-wide"
      title={label}
      aria-label={label}
      aria-pressed={open}
      onClick={() => useAssistantStore.getState().toggleOpen()}
      data-testid="assistant-toggle"
    >
      AI
    </button>
  );
}
