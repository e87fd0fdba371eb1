// The client preference record: one JSON object in local storage, validated field by field every
// time it is read or changed. A field that breaks its rule takes its default; unknown fields are
// dropped; anything that is not an object gives the whole default record.

import { isTerminalFontId } from "./terminalFonts";

export const CLIENT_PREFERENCES_STORAGE_KEY = "tarnwick_client_preferences_v1";

export const SCROLLBACK_OPTIONS = [2000, 5000, 10000, 30000] as const;
export const CURSOR_STYLES = ["block", "bar", "underline"] as const;
export const FONT_WEIGHTS = [300, 400, 500, 600] as const;
export const BOLD_FONT_WEIGHTS = [600, 700, 800] as const;
export const LINE_HEIGHTS = [1.15, 1.25, 1.35, 1.45] as const;
export const LETTER_SPACINGS = [0, 0.5, 1] as const;
export const TERMINAL_PADDINGS = ["compact", "comfortable", "spacious"] as const;
export const DEFAULT_VIEWS = ["split", "terminal", "files"] as const;
export const LOCAL_FOLDER_MAX_LENGTH = 4096;

export type Scrollback = (typeof SCROLLBACK_OPTIONS)[number];
export type CursorStyle = (typeof CURSOR_STYLES)[number];
export type FontWeight = (typeof FONT_WEIGHTS)[number];
export type BoldFontWeight = (typeof BOLD_FONT_WEIGHTS)[number];
export type LineHeight = (typeof LINE_HEIGHTS)[number];
export type LetterSpacing = (typeof LETTER_SPACINGS)[number];
export type TerminalPadding = (typeof TERMINAL_PADDINGS)[number];
export type DefaultView = (typeof DEFAULT_VIEWS)[number];

/** Padding around the terminal, in CSS pixels. */
export const TERMINAL_PADDING_PIXELS: Readonly<Record<TerminalPadding, number>> = Object.freeze({
  compact: 6,
  comfortable: 12,
  spacious: 18,
});

export interface ClientPreferences {
  scrollback: Scrollback;
  cursor: CursorStyle;
  blink: boolean;
  fontFamily: string;
  fontWeight: FontWeight;
  fontWeightBold: BoldFontWeight;
  drawBoldInBrightColors: boolean;
  lineHeight: LineHeight;
  letterSpacing: LetterSpacing;
  terminalPadding: TerminalPadding;
  confirmMultilinePaste: boolean;
  copyOnSelect: boolean;
  rightClickPaste: boolean;
  sshAutoReconnect: boolean;
  defaultView: DefaultView;
  showServerMetrics: boolean;
  localFolder: string;
  showHiddenFiles: boolean;
  openTransferQueue: boolean;
}

// Field order here is the order the record is written in.
export const DEFAULT_CLIENT_PREFERENCES: Readonly<ClientPreferences> = Object.freeze({
  scrollback: 10000,
  cursor: "block",
  blink: true,
  fontFamily: "jetbrains-mono",
  fontWeight: 400,
  fontWeightBold: 700,
  drawBoldInBrightColors: true,
  lineHeight: 1.25,
  letterSpacing: 0,
  terminalPadding: "comfortable",
  confirmMultilinePaste: true,
  copyOnSelect: false,
  rightClickPaste: false,
  sshAutoReconnect: true,
  defaultView: "split",
  showServerMetrics: true,
  localFolder: "",
  showHiddenFiles: false,
  openTransferQueue: true,
});

export type BehaviourPresetId = "everyday" | "logs" | "compact";
export type BehaviourPreset = Readonly<Pick<ClientPreferences, "scrollback" | "cursor" | "blink">>;

export const BEHAVIOUR_PRESETS: Readonly<Record<BehaviourPresetId, BehaviourPreset>> = Object.freeze({
  everyday: Object.freeze({ scrollback: 10000, cursor: "block", blink: true }),
  logs: Object.freeze({ scrollback: 30000, cursor: "underline", blink: false }),
  compact: Object.freeze({ scrollback: 2000, cursor: "block", blink: false }),
});

export const BEHAVIOUR_PRESET_IDS: readonly BehaviourPresetId[] = ["everyday", "logs", "compact"];

/** The preset whose three values all equal the record's, or null. */
export function matchingPreset(preferences: ClientPreferences): BehaviourPresetId | null {
  for (const id of BEHAVIOUR_PRESET_IDS) {
    const preset = BEHAVIOUR_PRESETS[id];
    if (
      preset.scrollback === preferences.scrollback &&
      preset.cursor === preferences.cursor &&
      preset.blink === preferences.blink
    ) {
      return id;
    }
  }
  return null;
}

type Rule = (value: unknown) => boolean;

function oneOf(values: readonly unknown[]): Rule {
  // Exact equality: numbers must be numbers, texts must match in letter case.
  return (value) => values.includes(value);
}

const isBoolean: Rule = (value) => typeof value === "boolean";

function isLocalFolder(value: unknown): boolean {
  return typeof value === "string" && value.length <= LOCAL_FOLDER_MAX_LENGTH && !value.includes("\0");
}

const RULES: { readonly [K in keyof ClientPreferences]: Rule } = {
  scrollback: oneOf(SCROLLBACK_OPTIONS),
  cursor: oneOf(CURSOR_STYLES),
  blink: isBoolean,
  fontFamily: (value) => typeof value === "string" && isTerminalFontId(value),
  fontWeight: oneOf(FONT_WEIGHTS),
  fontWeightBold: oneOf(BOLD_FONT_WEIGHTS),
  drawBoldInBrightColors: isBoolean,
  lineHeight: oneOf(LINE_HEIGHTS),
  letterSpacing: oneOf(LETTER_SPACINGS),
  terminalPadding: oneOf(TERMINAL_PADDINGS),
  confirmMultilinePaste: isBoolean,
  copyOnSelect: isBoolean,
  rightClickPaste: isBoolean,
  sshAutoReconnect: isBoolean,
  defaultView: oneOf(DEFAULT_VIEWS),
  showServerMetrics: isBoolean,
  localFolder: isLocalFolder,
  showHiddenFiles: isBoolean,
  openTransferQueue: isBoolean,
};

const FIELDS = Object.keys(DEFAULT_CLIENT_PREFERENCES) as (keyof ClientPreferences)[];

/** A complete, valid record from any value. */
export function normalizePreferences(value: unknown): ClientPreferences {
  const source = typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  const result = {} as Record<keyof ClientPreferences, unknown>;
  for (const field of FIELDS) {
    const candidate = source && Object.hasOwn(source, field) ? source[field] : undefined;
    result[field] = candidate !== undefined && RULES[field](candidate) ? candidate : DEFAULT_CLIENT_PREFERENCES[field];
  }
  return result as ClientPreferences;
}

/** Reads the record from its stored JSON text; a missing, unreadable or malformed text gives the defaults. */
export function parseStoredPreferences(text: string | null): ClientPreferences {
  if (text === null) return normalizePreferences(null);
  try {
    return normalizePreferences(JSON.parse(text));
  } catch {
    return normalizePreferences(null);
  }
}
