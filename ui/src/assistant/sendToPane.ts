// Getting an assistant's command into a terminal pane safely. The text is cleaned of control
// characters (an answer could carry ESC sequences that retitle the terminal or type for the user),
// a block of several lines is reviewed line by line before anything is written, and Run always
// names the exact command and the pane it goes to before it is sent. The cleaning is the terminal's
// own paste cleaning plus the separators an answer could hide a second meaning in.

import { stripPasteControls } from "../terminal/pasteReview";

/** Beyond what a paste loses (C0 but tab and line feed, DEL, C1): the bidirectional and
 * line/paragraph separators that can make an answer's line read differently than it runs. */
const BIDI_AND_SEPARATORS = /[\u2028-\u202e\u2066-\u2069]/g;

export function stripControls(text: string): string {
  return stripPasteControls(text).replace(BIDI_AND_SEPARATORS, "");
}

export interface PreparedSend {
  /** What will be written (without the final Enter). */
  text: string;
  lines: string[];
  /** True when the text holds more than one line: it goes through the paste review. */
  multiline: boolean;
  /** True when cleaning removed something, so the review says so. */
  cleaned: boolean;
}

/** The text ready to send, or null when nothing would be left to send. */
export function prepareSend(raw: string): PreparedSend | null {
  const stripped = stripControls(raw);
  const text = stripped.trim();
  if (text === "") return null;
  const lines = text.split("\n");
  return { text, lines, multiline: lines.length > 1, cleaned: stripped !== raw.replace(/\r\n?/g, "\n") };
}

const DANGEROUS: readonly RegExp[] = [
  /\brm\s+(-[^\s]*\s+)*-[^\s]*[rf]/i,
  /\bmkfs(\.\w+)?\b/i,
  /\bdd\b[^\n]*\bof=\/dev\//i,
  /\b(shutdown|reboot|halt|poweroff)\b/i,
  /:\(\)\s*\{\s*:\|:&\s*\};:/,
  /\bchmod\s+(-R\s+)?0?777\s+\//i,
  /\bchown\s+-R\b[^\n]*\s\/(\s|$)/i,
  />\s*\/dev\/sd[a-z]/i,
  /\b(curl|wget)\b[^\n|]*\|\s*(sudo\s+)?(ba|z|da)?sh\b/i,
  /\bkubectl\s+delete\b/i,
  /\bdocker\s+(system\s+prune|rm\s+-f)/i,
  /\bgit\s+(push\s+(-f|--force)|reset\s+--hard|clean\s+-[a-z]*f)/i,
  /\b(drop|truncate)\s+(table|database)\b/i,
];

/** True for commands that destroy data or stop the machine; the confirmation warns more loudly. */
export function isDangerousCommand(text: string): boolean {
  return DANGEROUS.some((pattern) => pattern.test(text));
}

export interface PaneTarget {
  paneId: string;
  sessionId: string;
  title: string;
}

/** A pane's input path: types the text, with Enter when `run`; true when it was written. */
export type PaneWriter = (sessionId: string, text: string, run: boolean, mayPauseBroadcast: boolean) => Promise<boolean>;

/**
 * Writes a prepared text to the target through its pane's input handler. A multi-line text is
 * typed as one paste (the pane brackets it when the shell asked for that); Run adds a single Enter.
 */
export async function sendPrepared(
  writer: PaneWriter | undefined,
  target: PaneTarget,
  prepared: PreparedSend,
  run: boolean,
): Promise<boolean> {
  if (!writer) return false;
  return writer(target.sessionId, prepared.text, run, true);
}
