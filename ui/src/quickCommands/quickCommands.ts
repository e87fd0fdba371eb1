// Saved quick commands: their validity rules, their storage on this device, the dangerous-command
// test, and the ways the bar, the command packs and the assistant hand text to a terminal pane.

import { getPaneInput, getPaneTextProvider } from "../terminal/paneRegistries";

export interface QuickCommand {
  id: string;
  name: string;
  command: string;
}

export const QUICK_COMMANDS_STORAGE_KEY = "tarnwick_quick_commands_v1";
export const MAX_QUICK_COMMANDS = 60;
export const MAX_NAME_LENGTH = 40;
export const MAX_COMMAND_LENGTH = 2048;

// Controls, line and paragraph separators, bidirectional embeddings, overrides and isolates: a
// command is always one visible line that reads as it runs.
const FORBIDDEN = /[\u0000-\u001f\u007f-\u009f\u2028-\u202e\u2066-\u2069]/;

export function isValidQuickCommand(name: string, command: string): boolean {
  if (name.trim() === "" || name.length > MAX_NAME_LENGTH) return false;
  if (command.trim() === "" || command.length > MAX_COMMAND_LENGTH) return false;
  return !FORBIDDEN.test(name) && !FORBIDDEN.test(command);
}

/** The stored list: only well-formed, valid records with distinct ids, at most 60. */
export function parseQuickCommands(stored: string | null): QuickCommand[] {
  let value: unknown;
  try {
    value = JSON.parse(stored ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: QuickCommand[] = [];
  const ids = new Set<string>();
  for (const entry of value) {
    if (out.length >= MAX_QUICK_COMMANDS) break;
    if (typeof entry !== "object" || entry === null || Array.isArray(entry)) continue;
    const { id, name, command } = entry as Record<string, unknown>;
    if (typeof id !== "string" || id === "" || ids.has(id)) continue;
    if (typeof name !== "string" || typeof command !== "string" || !isValidQuickCommand(name, command)) continue;
    ids.add(id);
    out.push({ id, name, command });
  }
  return out;
}

export function loadQuickCommands(storage: Pick<Storage, "getItem"> | null = browserStorage()): QuickCommand[] {
  try {
    return parseQuickCommands(storage ? storage.getItem(QUICK_COMMANDS_STORAGE_KEY) : null);
  } catch {
    return [];
  }
}

/** Writes the whole list; throws when storage refuses it, so the caller can say so. */
export function saveQuickCommands(
  commands: readonly QuickCommand[],
  storage: Pick<Storage, "setItem"> | null = browserStorage(),
): void {
  if (!storage) throw new Error("Local storage is not available");
  storage.setItem(
    QUICK_COMMANDS_STORAGE_KEY,
    JSON.stringify(commands.map(({ id, name, command }) => ({ id, name, command }))),
  );
}

function browserStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

const BEFORE = String.raw`(?:^|[\s;&|("'\x60])`;
const PATH_PREFIX = String.raw`(?:[^\s;&|("'\x60]*/)?`;
const AFTER = String.raw`(?=$|[\s;&|)"'\x60])`;
const DANGEROUS = [
  new RegExp(`${BEFORE}${PATH_PREFIX}(?:rm|mkfs(?:\\.[a-z0-9]+)?|dd|shutdown|reboot|poweroff|halt)${AFTER}`),
  /kill\s+-9\b/,
  /chmod\s+-R\s+777\b/,
  /:\(\)\s*\{/,
];

/** Commands that remove, overwrite, stop or flood: they are reviewed before anything is sent. */
export function isDangerousCommand(text: string): boolean {
  return DANGEROUS.some((pattern) => pattern.test(text));
}

export interface PaneTarget {
  paneId: string;
  sessionId: string | null;
  title: string;
  subtitle?: string;
}

/**
 * Types (or runs) a record in the target pane through its input handler: false when the record is
 * not valid, the pane has no session or handler, or the handler refused; rejects when the write failed.
 */
export async function sendToPane(
  target: PaneTarget,
  record: Pick<QuickCommand, "name" | "command">,
  run: boolean,
  mayPauseBroadcast: boolean,
): Promise<boolean> {
  if (!isValidQuickCommand(record.name, record.command) || target.sessionId === null) return false;
  const handler = getPaneInput(target.paneId);
  if (!handler) return false;
  return handler(target.sessionId, record.command, run, mayPauseBroadcast);
}

/** A command the assistant suggests, typed or run in a pane: CRs removed, trimmed, never empty. */
export async function sendAssistantCommand(paneId: string, sessionId: string, text: string, run: boolean): Promise<boolean> {
  const clean = text.replace(/\r/g, "").trim();
  if (clean === "") return false;
  const handler = getPaneInput(paneId);
  if (!handler) return false;
  return handler(sessionId, clean, run, false);
}

/** The pane's recent output, or empty text. */
export function readPaneText(paneId: string): string {
  if (paneId === "") return "";
  return getPaneTextProvider(paneId)?.() ?? "";
}
