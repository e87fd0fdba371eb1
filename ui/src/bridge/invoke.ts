// Calling a backend command. The page posts `{cmd, args}` as JSON text to the shell's script
// message handler; the reply is JSON text holding either `{"ok": value}` or `{"err": value}`. The
// error value is passed on untouched: a text for most commands, an object tagged by `code` for the
// remote-text commands. Failures of the bridge itself reject with a text as well, so callers can
// always show `errorText(rejection)`.

import "./deliver";
import { nativeHandler } from "./native";
import { errorText } from "./errors";
import { encodeWireBytes } from "./wireBytes";

export type InvokeArgs = Record<string, unknown>;

export const NOT_IN_SHELL_ERROR =
  "The backend is not available: this page is not running inside the Tarnwick window";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function unwrapReply(cmd: string, reply: unknown): unknown {
  let parsed: unknown = reply;
  if (typeof reply === "string") {
    try {
      parsed = JSON.parse(reply);
    } catch {
      throw `The backend sent an unreadable reply to ${cmd}`;
    }
  }
  if (isRecord(parsed)) {
    if (Object.hasOwn(parsed, "err")) throw parsed.err;
    if (Object.hasOwn(parsed, "ok")) return parsed.ok;
  }
  throw `The backend sent an unreadable reply to ${cmd}`;
}

/**
 * Runs one backend command and resolves with its result, or rejects with its error value as the
 * backend sent it. `args` defaults to an empty object; channels in it travel as `{"__channel": id}`,
 * and a `Uint8Array` anywhere in it as the bridge's compact bytes (`{"__bytes": "<base64>"}`).
 */
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  const handler = nativeHandler();
  if (!handler) throw NOT_IN_SHELL_ERROR;

  let body: string;
  try {
    body = JSON.stringify({ cmd, args }, encodeWireBytes);
  } catch (error) {
    throw `Could not encode the arguments of ${cmd}: ${errorText(error)}`;
  }

  let reply: unknown;
  try {
    reply = await handler.postMessage(body);
  } catch (error) {
    throw `The command bridge failed while running ${cmd}: ${errorText(error)}`;
  }
  return unwrapReply(cmd, reply) as T;
}
