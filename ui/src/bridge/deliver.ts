// Entry point for everything the shell pushes to the page. The shell drains its queue on the main
// loop and calls `window.__TARNWICK_IPC__.deliver(batch)` with a JSON array as text, each entry one
// of:
//   {"k":"c","id":<channel id>,"seq":<n>,"msg":<record>}   a record for a channel
//   {"k":"e","event":"<name>","payload":<value>}            a named event for this window
// Byte payloads of records arrive in the wire form {"__bytes":"<base64>"} and are decoded to a
// `Uint8Array` here, before any channel callback sees the record.
// Installed when this module loads, so it is in place before the page makes its first call.

import { deliverChannelRecord } from "./channel";
import { dispatchEvent } from "./events";
import { IPC_GLOBAL_NAME, type TarnwickIpc } from "./native";
import { pageBacklog } from "./pageBacklog";
import { decodeWireBytes, liftPayloads } from "./wireBytes";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isSequenceNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

function routeEntry(entry: unknown, payloads: readonly string[]): void {
  if (!isRecord(entry)) {
    console.warn("Ignoring a bridge entry that is not an object", entry);
    return;
  }
  if (entry.k === "c") {
    if (!isSequenceNumber(entry.id) || !isSequenceNumber(entry.seq)) {
      console.warn("Ignoring a channel record without a valid id and seq", entry);
      return;
    }
    let message: unknown = entry.msg;
    try {
      message = decodeWireBytes(entry.msg, payloads);
    } catch (error) {
      // Still handed over as it came, so the records after it are not held back for ever.
      console.warn("A channel record's bytes are not base64", error);
    }
    deliverChannelRecord(entry.id, entry.seq, message);
  } else if (entry.k === "e") {
    if (typeof entry.event !== "string") {
      console.warn("Ignoring an event without a name", entry);
      return;
    }
    dispatchEvent(entry.event, entry.payload ?? null);
  } else {
    console.warn("Ignoring a bridge entry of unknown kind", entry);
  }
}

/**
 * Routes one batch from the shell. Never throws: a bad entry is skipped, the rest still delivered.
 * Returns a promise while the page is behind with its output (see pageBacklog): the shell's
 * delivery loop waits for it before asking for more.
 */
export function deliverBatch(batch: unknown): Promise<void> | undefined {
  routeBatch(batch);
  return pageBacklog.pressure();
}

function routeBatch(batch: unknown): void {
  let entries: unknown = batch;
  let payloads: readonly string[] = [];
  if (typeof batch === "string") {
    const lifted = liftPayloads(batch);
    try {
      entries = JSON.parse(lifted.text);
      payloads = lifted.payloads;
    } catch (error) {
      try {
        // Text the lifting misread would still parse whole; what does not is not JSON at all.
        entries = JSON.parse(batch);
      } catch {
        console.error("Ignoring a bridge batch that is not valid JSON", error);
        return;
      }
    }
  }
  if (!Array.isArray(entries)) {
    console.error("Ignoring a bridge batch that is not an array");
    return;
  }
  for (const entry of entries) routeEntry(entry, payloads);
}

function installIpc(): void {
  if (typeof window === "undefined") return;
  const ipc: TarnwickIpc = Object.freeze({ deliver: deliverBatch, takesLight: () => pageBacklog.takesLight() });
  Object.defineProperty(window, IPC_GLOBAL_NAME, {
    value: ipc,
    writable: false,
    enumerable: false,
    configurable: true,
  });
}

installIpc();
