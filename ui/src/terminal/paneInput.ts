// Turning terminal input into bytes and choosing where keystrokes go.

import { broadcastTargets, broadcastTargetSessions, type BroadcastState } from "../models/tabModel";
import { stripPasteControls } from "./pasteReview";
import type { WriteTarget } from "./writeQueue";

const encoder = new TextEncoder();

/** Text typed into the terminal, as UTF-8. */
export function textBytes(text: string): Uint8Array {
  return encoder.encode(text);
}

/** The terminal's binary input: one byte per character code. */
export function binaryBytes(text: string): Uint8Array {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i) & 0xff;
  return bytes;
}

export interface KeyboardTargetState extends BroadcastState {
  broadcastEnabled: boolean;
}

/**
 * Where a pane's keystrokes go. While broadcast is on and the pane is a target, to the distinct
 * sessions of this pane followed by every target pane's; otherwise (and always for a reviewed
 * paste) to the pane's own session only.
 */
export function keyboardTarget(
  state: KeyboardTargetState,
  paneId: string,
  sessionId: string,
  reviewedPaste = false,
): WriteTarget {
  if (!state.broadcastEnabled || reviewedPaste) return { sessionId };
  const targets = broadcastTargets(state);
  if (!targets.some((pane) => pane.paneId === paneId)) return { sessionId };
  const broadcastIds = [sessionId, ...broadcastTargetSessions(targets).filter((id) => id !== sessionId)];
  return { sessionId, broadcastIds };
}

const BRACKETED_PASTE_START = "\u001b[200~";
const BRACKETED_PASTE_END = "\u001b[201~";

/**
 * Text handed to a pane by a quick command or the assistant: controls stripped, bracketed when the
 * terminal asks for it, CR to run.
 */
export function commandText(text: string, run: boolean, bracketedPaste: boolean): string {
  const clean = stripPasteControls(text);
  const body = bracketedPaste ? `${BRACKETED_PASTE_START}${clean}${BRACKETED_PASTE_END}` : clean;
  return run ? `${body}\r` : body;
}
