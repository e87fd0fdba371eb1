// The Terminal section: presets, a live preview, the palette picker, display and behaviour.

import { useState } from "react";
import { useDictionary } from "../stores/useDictionary";
import {
  BEHAVIOUR_PRESET_IDS,
  BEHAVIOUR_PRESETS,
  BOLD_FONT_WEIGHTS,
  CURSOR_STYLES,
  FONT_WEIGHTS,
  LETTER_SPACINGS,
  LINE_HEIGHTS,
  matchingPreset,
  SCROLLBACK_OPTIONS,
  TERMINAL_PADDING_PIXELS,
  TERMINAL_PADDINGS,
  type ClientPreferences,
} from "../preferences/clientPreferences";
import { MAX_FONT_SIZE, MIN_FONT_SIZE } from "../preferences/terminalAppearance";
import { fontCssFamily, TERMINAL_FONTS } from "../preferences/terminalFonts";
import { DEFAULT_DARK_PALETTE, TERMINAL_PALETTES, type TerminalTheme } from "../preferences/terminalPalettes";
import { useLogHighlightStore } from "../stores/logHighlightStore";
import { usePreferenceStore } from "../stores/preferenceStore";
import { useTabStore } from "../stores/tabStore";
import { SettingRow, Segmented, Switch } from "./controls";
import { filterPalettes, scrollbackLabel, type PaletteModeFilter } from "./paletteFilter";

function update(change: Partial<ClientPreferences>) {
  usePreferenceStore.getState().update(change);
}

export function TerminalSection() {
  const t = useDictionary();
  const c = t.clientSettings;
  const s = t.settingsDialog;
  const prefs = usePreferenceStore((state) => state.preferences);
  const fontSize = useTabStore((state) => state.fontSize);
  const markers = useLogHighlightStore((state) => state.highlightingEnabled);
  const chosenPreset = matchingPreset(prefs);

  return (
    <div>
      <div className="py-3">
        <p className="text-[13px] font-medium">{c.presets}</p>
        <p className="mt-0.5 text-xs text-kx-text-3">{c.presetHelp}</p>
        <div className="mt-3 grid grid-cols-3 gap-2">
          {BEHAVIOUR_PRESET_IDS.map((id) => (
            <button
              key={id}
              type="button"
              aria-pressed={chosenPreset === id}
              className={`rounded-xl border px-3 py-2 text-left ${chosenPreset === id ? "border-kx-sky-border bg-kx-sky-bg" : "border-kx-border bg-kx-card hover:bg-kx-card-hover"}`}
              onClick={() => update({ ...BEHAVIOUR_PRESETS[id] })}
              data-testid={`settings-preset-${id}`}
            >
              <span className="block text-[13px] font-medium">{c[id]}</span>
              <span className="block text-xs text-kx-text-3">{c.rows(BEHAVIOUR_PRESETS[id].scrollback)}</span>
            </button>
          ))}
        </div>
      </div>
      <TerminalPreview prefs={prefs} fontSize={fontSize} />
      <PalettePicker />
      <p className="mt-4 text-[13px] font-semibold">{c.customize}</p>
      <SettingRow label={s.fontFamily} help={s.fontFamilyHelp}>
        <select
          className="kx-select"
          value={prefs.fontFamily}
          onChange={(event) => update({ fontFamily: event.target.value })}
          data-testid="settings-font-family"
        >
          {TERMINAL_FONTS.map((font) => (
            <option key={font.id} value={font.id}>
              {font.label}
            </option>
          ))}
        </select>
      </SettingRow>
      <SettingRow label={t.titleBar.fontSize}>
        <span className="flex items-center gap-3">
          <input
            type="range"
            min={MIN_FONT_SIZE}
            max={MAX_FONT_SIZE}
            step={1}
            value={fontSize}
            aria-label={t.titleBar.fontSize}
            onChange={(event) => useTabStore.getState().setFontSize(Number(event.target.value))}
            data-testid="settings-font-size"
          />
          <span className="w-10 text-right tabular-nums text-kx-text-2">{fontSize} px</span>
        </span>
      </SettingRow>
      <SettingRow label={s.fontWeight} help={s.fontWeightHelp}>
        <Segmented
          label={s.fontWeight}
          value={prefs.fontWeight}
          options={FONT_WEIGHTS.map((w) => ({ value: w, label: s.fontWeightLabels[`w${w}`] }))}
          onChange={(fontWeight) => update({ fontWeight })}
          testId="settings-font-weight"
        />
      </SettingRow>
      <SettingRow label={s.boldWeight} help={s.boldWeightHelp}>
        <Segmented
          label={s.boldWeight}
          value={prefs.fontWeightBold}
          options={BOLD_FONT_WEIGHTS.map((w) => ({ value: w, label: s.boldWeightLabels[`w${w}`] }))}
          onChange={(fontWeightBold) => update({ fontWeightBold })}
          testId="settings-bold-weight"
        />
      </SettingRow>
      <SettingRow label={s.brightBold} help={s.brightBoldHelp}>
        <Switch
          label={s.brightBold}
          checked={prefs.drawBoldInBrightColors}
          onChange={(drawBoldInBrightColors) => update({ drawBoldInBrightColors })}
          testId="settings-bright-bold"
        />
      </SettingRow>
      <SettingRow label={s.lineHeight}>
        <Segmented
          label={s.lineHeight}
          value={prefs.lineHeight}
          options={LINE_HEIGHTS.map((v) => ({ value: v, label: v.toFixed(2) }))}
          onChange={(lineHeight) => update({ lineHeight })}
          testId="settings-line-height"
        />
      </SettingRow>
      <SettingRow label={s.letterSpacing}>
        <Segmented
          label={s.letterSpacing}
          value={prefs.letterSpacing}
          options={LETTER_SPACINGS.map((v) => ({ value: v, label: `${v}px` }))}
          onChange={(letterSpacing) => update({ letterSpacing })}
          testId="settings-letter-spacing"
        />
      </SettingRow>
      <SettingRow label={s.padding}>
        <Segmented
          label={s.padding}
          value={prefs.terminalPadding}
          options={TERMINAL_PADDINGS.map((v) => ({ value: v, label: s.paddings[v] }))}
          onChange={(terminalPadding) => update({ terminalPadding })}
          testId="settings-padding"
        />
      </SettingRow>
      <SettingRow label={c.history} help={c.historyHelp}>
        <Segmented
          label={c.history}
          value={prefs.scrollback}
          options={SCROLLBACK_OPTIONS.map((v) => ({ value: v, label: scrollbackLabel(v) }))}
          onChange={(scrollback) => update({ scrollback })}
          testId="settings-scrollback"
        />
      </SettingRow>
      <SettingRow label={c.cursor}>
        <Segmented
          label={c.cursor}
          value={prefs.cursor}
          options={CURSOR_STYLES.map((v) => ({ value: v, label: c.cursorShapes[v] }))}
          onChange={(cursor) => update({ cursor })}
          testId="settings-cursor"
        />
      </SettingRow>
      <SettingRow label={c.blink}>
        <Switch label={c.blink} checked={prefs.blink} onChange={(blink) => update({ blink })} testId="settings-blink" />
      </SettingRow>
      <SettingRow label={t.terminalLogs.markers} help={t.terminalLogs.markersHelp}>
        <Switch
          label={t.terminalLogs.markers}
          checked={markers}
          onChange={(on) => useLogHighlightStore.getState().setHighlightingEnabled(on)}
          testId="settings-log-markers"
        />
      </SettingRow>
      <SettingRow label={c.pasteGuard} help={c.pasteHelp}>
        <Switch
          label={c.pasteGuard}
          checked={prefs.confirmMultilinePaste}
          onChange={(confirmMultilinePaste) => update({ confirmMultilinePaste })}
          testId="settings-paste-guard"
        />
      </SettingRow>
      <SettingRow label={c.copyOnSelect} help={c.copyOnSelectHelp}>
        <Switch
          label={c.copyOnSelect}
          checked={prefs.copyOnSelect}
          onChange={(copyOnSelect) => update({ copyOnSelect })}
          testId="settings-copy-on-select"
        />
      </SettingRow>
      <SettingRow label={c.rightClickPaste} help={c.rightClickPasteHelp}>
        <Switch
          label={c.rightClickPaste}
          checked={prefs.rightClickPaste}
          onChange={(rightClickPaste) => update({ rightClickPaste })}
          testId="settings-right-click-paste"
        />
      </SettingRow>
    </div>
  );
}

function boldColour(theme: TerminalTheme, colour: "green" | "blue" | "red", bright: boolean): string {
  if (!bright) return theme[colour];
  const key = `bright${colour[0]!.toUpperCase()}${colour.slice(1)}` as keyof TerminalTheme;
  return theme[key] || theme[colour];
}

function TerminalPreview({ prefs, fontSize }: { prefs: ClientPreferences; fontSize: number }) {
  const t = useDictionary();
  const paletteId = useTabStore((state) => state.terminalTheme);
  const theme = (TERMINAL_PALETTES[paletteId] ?? TERMINAL_PALETTES[DEFAULT_DARK_PALETTE]!).theme;
  const bright = prefs.drawBoldInBrightColors;
  const bold = { fontWeight: prefs.fontWeightBold };
  const prompt = "ops@srv-01";
  const cursorColour = theme.cursor || theme.foreground;
  const cursorStyle =
    prefs.cursor === "block"
      ? { background: cursorColour, width: "0.6em", height: "1.1em" }
      : prefs.cursor === "bar"
        ? { background: cursorColour, width: "2px", height: "1.1em" }
        : { borderBottom: `2px solid ${cursorColour}`, width: "0.6em", height: "1.1em" };
  return (
    <div className="py-3">
      <p className="mb-2 text-[13px] font-medium">{t.clientSettings.preview}</p>
      <div
        role="img"
        aria-label={t.clientSettings.preview}
        className="overflow-hidden rounded-xl border border-kx-border"
        style={{
          background: theme.background,
          color: theme.foreground,
          fontFamily: fontCssFamily(prefs.fontFamily),
          fontSize: `${fontSize}px`,
          fontWeight: prefs.fontWeight,
          lineHeight: prefs.lineHeight,
          letterSpacing: `${prefs.letterSpacing}px`,
          padding: `${TERMINAL_PADDING_PIXELS[prefs.terminalPadding]}px`,
          whiteSpace: "pre",
        }}
        data-testid="settings-preview"
      >
        <div>
          <span style={{ ...bold, color: boldColour(theme, "green", bright) }}>{prompt}</span>
          <span style={{ color: theme.cyan }}>:~/srv</span>
          <span>$ ls -la &amp;&amp; tail -n 1 app.log</span>
        </div>
        <div>
          <span style={{ ...bold, color: boldColour(theme, "blue", bright) }}>drwxr-xr-x</span>
          <span> 4 ops 4096 </span>
          <span style={{ ...bold, color: boldColour(theme, "red", bright) }}>ERROR</span>
          <span> upstream timeout (204ms)</span>
        </div>
        <div className="flex items-center">
          <span style={{ ...bold, color: boldColour(theme, "green", bright) }}>{prompt}</span>
          <span>:~$ </span>
          <span
            aria-hidden="true"
            className={prefs.blink ? "animate-pulse" : undefined}
            style={{ display: "inline-block", boxSizing: "border-box", ...cursorStyle }}
            data-testid="settings-preview-cursor"
            data-cursor={prefs.cursor}
          />
        </div>
      </div>
    </div>
  );
}

function PalettePicker() {
  const t = useDictionary();
  const s = t.settingsDialog;
  const current = useTabStore((state) => state.terminalTheme);
  const [mode, setMode] = useState<PaletteModeFilter>("all");
  const [search, setSearch] = useState("");
  const ids = filterPalettes(TERMINAL_PALETTES, mode, search);
  return (
    <div className="py-3">
      <div className="flex items-center justify-between gap-3">
        <p className="text-[13px] font-medium">
          {t.titleBar.terminalTheme}{" "}
          <span className="text-xs text-kx-text-3">({Object.keys(TERMINAL_PALETTES).length})</span>
        </p>
        <Segmented<PaletteModeFilter>
          label={s.filterThemes}
          value={mode}
          options={[
            { value: "all", label: s.all },
            { value: "dark", label: s.dark },
            { value: "light", label: s.light },
          ]}
          onChange={setMode}
          testId="settings-palette-filter"
        />
      </div>
      <input
        className="kx-field mt-2"
        type="search"
        value={search}
        placeholder={s.searchThemes}
        aria-label={s.searchThemes}
        onChange={(event) => setSearch(event.target.value)}
        data-testid="settings-palette-search"
      />
      <div className="mt-2 grid max-h-[230px] grid-cols-3 gap-2 overflow-y-auto pr-1">
        {ids.map((id) => {
          const palette = TERMINAL_PALETTES[id]!;
          const theme = palette.theme;
          const chosen = id === current;
          return (
            <button
              key={id}
              type="button"
              aria-pressed={chosen}
              onClick={() => useTabStore.getState().setTerminalTheme(id)}
              className={`rounded-lg border p-1.5 text-left ${chosen ? "border-kx-sky-border ring-1 ring-kx-sky-border" : "border-kx-border hover:border-kx-border-strong"}`}
              data-testid={`settings-palette-${id}`}
            >
              <span className="flex h-7 items-center gap-1 rounded px-1.5" style={{ background: theme.background }}>
                {[theme.blue, theme.yellow, theme.green, theme.cursor].map((colour, i) => (
                  <span
                    key={i}
                    className="h-2.5 w-2.5 rounded-full"
                    style={{ background: colour || palette.swatch }}
                  />
                ))}
              </span>
              <span className="mt-1 block truncate text-xs font-medium">{palette.name}</span>
              <span className="block text-[11px] text-kx-text-3">
                {palette.mode === "dark" ? s.darkConsole : s.lightConsole}
              </span>
            </button>
          );
        })}
      </div>
    </div>
  );
}
