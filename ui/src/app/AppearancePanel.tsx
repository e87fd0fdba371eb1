// A compact settings window with the appearance controls built so far: application theme,
// terminal palette and font size, and the workspace background. The full settings dialog takes
// its place when it is built.

import { X } from "lucide-react";
import { useRef, useState, type ChangeEvent } from "react";
import { Modal } from "../components/Modal";
import { useDictionary } from "../i18n/useDictionary";
import { MAX_FONT_SIZE, MIN_FONT_SIZE } from "../preferences/terminalAppearance";
import { TERMINAL_PALETTE_IDS, TERMINAL_PALETTES } from "../preferences/terminalPalettes";
import { useLocaleThemeStore, type ThemePreference } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import {
  MAX_WALLPAPER_STRENGTH,
  MIN_WALLPAPER_STRENGTH,
  useWorkspaceAppearanceStore,
} from "../stores/workspaceAppearanceStore";
import { chooseThemePreference } from "./themeChoice";
import { importWallpaper } from "./wallpaper";

export const WALLPAPER_ACCEPT = "image/png,image/jpeg,image/webp,.png,.jpg,.jpeg,.webp";

const THEME_PREFERENCES: readonly ThemePreference[] = ["dark", "light", "system"];

export function AppearancePanel({ onClose }: { onClose(): void }) {
  const t = useDictionary();
  const closeRef = useRef<HTMLButtonElement>(null);
  const themeLabels: Record<ThemePreference, string> = {
    dark: t.titleBar.themeDark,
    light: t.titleBar.themeLight,
    system: t.titleBar.themeSystem,
  };
  const themePreference = useLocaleThemeStore((state) => state.themePreference);
  const terminalTheme = useTabStore((state) => state.terminalTheme);
  const fontSize = useTabStore((state) => state.fontSize);

  return (
    <Modal
      title={t.appearanceSettings.title}
      onClose={onClose}
      initialFocus={closeRef}
      showTitle={false}
      className="w-full max-w-[560px]"
      testId="settings-dialog"
    >
      <div className="flex items-center justify-between px-5 pt-4">
        <p aria-hidden="true" className="text-[15px] font-semibold">
          {t.appearanceSettings.title}
        </p>
        <button
          ref={closeRef}
          type="button"
          className="kx-icon-btn"
          aria-label={t.appearanceSettings.close}
          title={t.appearanceSettings.close}
          onClick={onClose}
          data-testid="settings-close"
        >
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <div className="overflow-y-auto px-5 pb-5 text-[13px]">
        <div className="kx-settings-row">
          <span id="settings-app-theme">{t.titleBar.appTheme}</span>
          <div className="kx-segmented" role="group" aria-labelledby="settings-app-theme" data-testid="settings-app-theme">
            {THEME_PREFERENCES.map((preference) => (
              <button
                key={preference}
                type="button"
                aria-pressed={themePreference === preference}
                onClick={() => chooseThemePreference(preference)}
                data-testid={`settings-theme-${preference}`}
              >
                {themeLabels[preference]}
              </button>
            ))}
          </div>
        </div>
        <label className="kx-settings-row">
          <span>{t.titleBar.terminalTheme}</span>
          <select
            className="kx-select"
            value={terminalTheme}
            onChange={(event) => useTabStore.getState().setTerminalTheme(event.target.value)}
            data-testid="settings-terminal-palette"
          >
            {TERMINAL_PALETTE_IDS.map((id) => (
              <option key={id} value={id}>
                {TERMINAL_PALETTES[id]!.name}
              </option>
            ))}
          </select>
        </label>
        <label className="kx-settings-row">
          <span>{t.titleBar.fontSize}</span>
          <span className="flex items-center gap-3">
            <input
              type="range"
              min={MIN_FONT_SIZE}
              max={MAX_FONT_SIZE}
              step={1}
              value={fontSize}
              onChange={(event) => useTabStore.getState().setFontSize(Number(event.target.value))}
              data-testid="settings-font-size"
            />
            <span className="w-10 text-right tabular-nums text-kx-text-2">{fontSize} px</span>
          </span>
        </label>
        <WallpaperControls />
      </div>
    </Modal>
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
