// A stand-in for the shell's script message handler, for tests that drive the bridge from the page
// side exactly as the shell would: calls arrive as JSON text, replies go back as JSON text.

import { vi } from "vitest";
import { BYTES_MARKER, bytesFromBase64 } from "../bridge/wireBytes";

export interface SentCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** Decides the reply text for one call; defaults to `{"ok":null}`. */
export type Responder = (call: SentCall) => unknown;

export interface FakeShell {
  /**
   * Every call, parsed from the text the page posted, in order, as the backend reads it: bytes in
   * the bridge's compact form read back as arrays of numbers.
   */
  calls: SentCall[];
  /** The raw texts the page posted. */
  bodies: string[];
  postMessage: ReturnType<typeof vi.fn>;
  respond(responder: Responder): void;
  remove(): void;
}

function recordForm(_key: string, value: unknown): unknown {
  if (typeof value === "object" && value !== null && !Array.isArray(value)) {
    const keys = Object.keys(value);
    const text = (value as Record<string, unknown>)[BYTES_MARKER];
    if (keys.length === 1 && typeof text === "string") return Array.from(bytesFromBase64(text));
  }
  return value;
}

export function installFakeShell(responder: Responder = () => JSON.stringify({ ok: null })): FakeShell {
  let current = responder;
  const calls: SentCall[] = [];
  const bodies: string[] = [];
  const postMessage = vi.fn(async (body: string) => {
    bodies.push(body);
    const call = JSON.parse(body, recordForm) as SentCall;
    calls.push(call);
    return current(call);
  });
  window.webkit = { messageHandlers: { tarnwick: { postMessage } } };
  return {
    calls,
    bodies,
    postMessage,
    respond(next) {
      current = next;
    },
    remove() {
      delete window.webkit;
    },
  };
}

/** Delivers a batch the way the shell does: one JSON text through the page's global entry point. */
export function deliver(entries: unknown[]): void {
  window.__TARNWICK_IPC__!.deliver(JSON.stringify(entries));
}

export const channelRecord = (id: number, seq: number, msg: unknown) => ({ k: "c", id, seq, msg });
export const eventRecord = (event: string, payload: unknown) => ({ k: "e", event, payload });
