// The Appearance section: the application theme with small previews and the workspace background.

import { useRef, useState, type ChangeEvent } from "react";
import { chooseThemePreference } from "./themeChoice";
import { importWallpaper } from "./wallpaper";
import { useDictionary } from "../stores/useDictionary";
import { useLocaleThemeStore, type ThemePreference } from "../stores/localeThemeStore";
import {
  MAX_WALLPAPER_STRENGTH,
  MIN_WALLPAPER_STRENGTH,
  useWorkspaceAppearanceStore,
} from "../stores/workspaceAppearanceStore";

export const WALLPAPER_ACCEPT = "image/png,image/jpeg,image/webp,.png,.jpg,.jpeg,.webp";

const THEME_PREFERENCES: readonly ThemePreference[] = ["dark", "light", "system"];

// Small drawings of the workbench in each theme; "system" shows both halves.
const THEME_PREVIEW: Record<ThemePreference, string> = {
  dark: "linear-gradient(135deg, #11141b 0 60%, #1c2130 60%)",
  light: "linear-gradient(135deg, #f6f7fb 0 60%, #e3e7f0 60%)",
  system: "linear-gradient(90deg, #11141b 0 50%, #f6f7fb 50%)",
};

export function AppearanceSection() {
  const t = useDictionary();
  const themePreference = useLocaleThemeStore((state) => state.themePreference);
  const labels: Record<ThemePreference, string> = {
    dark: t.titleBar.themeDark,
    light: t.titleBar.themeLight,
    system: t.titleBar.themeSystem,
  };
  return (
    <div>
      <div className="py-3">
        <p className="text-[13px] font-medium" id="settings-app-theme">
          {t.titleBar.appTheme}
        </p>
        <div className="mt-3 grid grid-cols-3 gap-2" role="group" aria-labelledby="settings-app-theme" data-testid="settings-app-theme">
          {THEME_PREFERENCES.map((preference) => (
            <button
              key={preference}
              type="button"
              aria-pressed={themePreference === preference}
              onClick={() => chooseThemePreference(preference)}
              className={`rounded-xl border p-2 text-left ${themePreference === preference ? "border-kx-sky-border ring-1 ring-kx-sky-border" : "border-kx-border hover:border-kx-border-strong"}`}
              data-testid={`settings-theme-${preference}`}
            >
              <span className="block h-12 rounded-lg border border-kx-border-subtle" style={{ background: THEME_PREVIEW[preference] }} />
              <span className="mt-1.5 block text-xs font-medium">{labels[preference]}</span>
            </button>
          ))}
        </div>
      </div>
      <WallpaperControls />
    </div>
  );
}

function WallpaperControls() {
  const t = useDictionary();
  const wallpaper = useWorkspaceAppearanceStore((state) => state.wallpaper);
  const inputRef = useRef<HTMLInputElement>(null);
  const [preparing, setPreparing] = useState(false);
  const [failed, setFailed] = useState(false);

  async function onFile(event: ChangeEvent<HTMLInputElement>) {
    const file = event.target.files?.[0];
    event.target.value = "";
    if (!file) return;
    setPreparing(true);
    setFailed(false);
    try {
      useWorkspaceAppearanceStore.getState().setWallpaper(await importWallpaper(file));
    } catch (error) {
      console.warn("Wallpaper not saved:", error instanceof Error ? error.message : error);
      setFailed(true);
    } finally {
      setPreparing(false);
    }
  }

  return (
    <div className="py-3" data-testid="settings-background">
      <p className="font-medium">{t.appearanceSettings.background}</p>
      <p className="mt-1 text-xs text-kx-text-3">{t.appearanceSettings.backgroundHelp}</p>
      {wallpaper ? (
        <div
          role="img"
          aria-label={t.appearanceSettings.backgroundPreview}
          className="relative mt-3 h-24 overflow-hidden rounded-xl border border-kx-border bg-cover bg-center"
          style={{ backgroundImage: `url("${wallpaper.dataUrl}")` }}
          data-testid="settings-background-preview"
        >
          <div
            className="absolute inset-0"
            style={{ backgroundColor: `rgb(var(--kx-workbench-rgb) / ${1 - wallpaper.strength / 100})` }}
          />
        </div>
      ) : null}
      <div className="mt-3 flex flex-wrap items-center gap-2">
        <input
          ref={inputRef}
          type="file"
          accept={WALLPAPER_ACCEPT}
          hidden
          onChange={(event) => void onFile(event)}
          data-testid="settings-background-file"
        />
        <button
          type="button"
          className="kx-btn"
          disabled={preparing}
          onClick={() => inputRef.current?.click()}
          data-testid="settings-background-choose"
        >
          {preparing ? t.appearanceSettings.preparing : t.appearanceSettings.chooseImage}
        </button>
        {wallpaper ? (
          <button
            type="button"
            className="kx-btn"
            disabled={preparing}
            onClick={() => useWorkspaceAppearanceStore.getState().clearWallpaper()}
            data-testid="settings-background-remove"
          >
            {t.appearanceSettings.removeImage}
          </button>
        ) : null}
      </div>
      {wallpaper ? (
        <label className="mt-3 flex items-center gap-3">
          <span>{t.appearanceSettings.strength}</span>
          <input
            type="range"
            min={MIN_WALLPAPER_STRENGTH}
            max={MAX_WALLPAPER_STRENGTH}
            step={1}
            value={wallpaper.strength}
            onChange={(event) => useWorkspaceAppearanceStore.getState().setWallpaperStrength(Number(event.target.value))}
            data-testid="settings-background-strength"
          />
          <span className="w-10 text-right tabular-nums text-kx-text-2">{wallpaper.strength}%</span>
        </label>
      ) : null}
      {failed ? (
        <p role="alert" className="kx-alert mt-3" data-testid="settings-background-error">
          {t.appearanceSettings.imageError}
        </p>
      ) : null}
    </div>
  );
}
