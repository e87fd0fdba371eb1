// Reading command failures. Most commands fail with a text; a few texts start with a
// machine-readable prefix that the connect and tmux flows act on. The remote-text commands fail
// with an object tagged by `code` instead.

import { errorText } from "../lib/errorText";
import type { HostKeyChallenge, RemoteTextError, RemoteTextErrorCode } from "./types";

export { errorText };

export const HOST_KEY_CHALLENGE_PREFIX = "HOST_KEY_CHALLENGE:";
export const SSH_TRANSIENT_CONNECT_PREFIX = "SSH_TRANSIENT_CONNECT:";
export const TMUX_UNAVAILABLE_PREFIX = "TMUX_UNAVAILABLE";
export const TMUX_ATTACH_FAILED_PREFIX = "TMUX_ATTACH_FAILED";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * The host-key question inside a connect failure, or null when the failure is something else.
 * Keeps every field the backend sent (expected fingerprint, hop, total).
 */
export function parseHostKeyChallenge(error: unknown): HostKeyChallenge | null {
  const text = errorText(error);
  if (!text.startsWith(HOST_KEY_CHALLENGE_PREFIX)) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.slice(HOST_KEY_CHALLENGE_PREFIX.length));
  } catch {
    return null;
  }
  if (!isRecord(parsed)) return null;
  if (parsed.status !== "unknown" && parsed.status !== "mismatch") return null;
  if (
    typeof parsed.hostPort !== "string" ||
    typeof parsed.algorithm !== "string" ||
    typeof parsed.fingerprint !== "string"
  ) {
    return null;
  }
  return parsed as HostKeyChallenge;
}

/**
 * For a connect that failed for a network reason worth retrying, the message after the prefix,
 * trimmed; null for any other failure.
 */
export function transientConnectMessage(error: unknown): string | null {
  const text = errorText(error);
  if (!text.startsWith(SSH_TRANSIENT_CONNECT_PREFIX)) return null;
  return text.slice(SSH_TRANSIENT_CONNECT_PREFIX.length).trim();
}

export type TmuxErrorKind = "unavailable" | "attachFailed";

/** Which tmux failure a text reports, or null when it is not a tmux failure. */
export function tmuxErrorKind(error: unknown): TmuxErrorKind | null {
  const text = errorText(error);
  if (text.startsWith(TMUX_UNAVAILABLE_PREFIX)) return "unavailable";
  if (text.startsWith(TMUX_ATTACH_FAILED_PREFIX)) return "attachFailed";
  return null;
}

const REMOTE_TEXT_ERROR_CODES: ReadonlySet<string> = new Set<RemoteTextErrorCode>([
  "unavailable",
  "disconnected",
  "notRegular",
  "notText",
  "tooLarge",
  "readOnly",
  "permission",
  "conflict",
  "unsupported",
  "metadata",
  "commitUnknown",
  "cleanup",
  "io",
]);

/** True for the error object of the remote-text commands. */
export function isRemoteTextError(error: unknown): error is RemoteTextError {
  return isRecord(error) && typeof error.code === "string" && REMOTE_TEXT_ERROR_CODES.has(error.code);
}
