// The bridge's compact wire form of byte payloads, in both directions: {"__bytes": "<base64>"}.
// The records themselves keep bytes as arrays of numbers; only the trip between the page and the
// native side is compact (a MiB of output is 1.4 M characters instead of 3.5 M, and decodes in a
// few milliseconds instead of tens). Callers of `invoke` pass a `Uint8Array`; channel callbacks
// receive one.

export const BYTES_MARKER = "__bytes";

interface Base64Codec {
  fromBase64?: (text: string) => Uint8Array;
}
interface Base64Encoder {
  toBase64?: () => string;
}

const nativeFrom = (Uint8Array as unknown as Base64Codec).fromBase64;
const nativeTo = (Uint8Array.prototype as unknown as Base64Encoder).toBase64;

/** Decodes padded base64; throws on text that is not base64. */
export function bytesFromBase64(text: string): Uint8Array {
  if (nativeFrom) return nativeFrom(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// String.fromCharCode takes its arguments on the stack: feed it slices of this many bytes.
const CHUNK = 0x8000;

export function bytesToBase64(bytes: Uint8Array): string {
  if (nativeTo) return nativeTo.call(bytes);
  let binary = "";
  for (let i = 0; i < bytes.length; i += CHUNK) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK) as unknown as number[]);
  }
  return btoa(binary);
}

function isMarker(value: object): value is { [BYTES_MARKER]: string } {
  // A marker object has exactly the one key, holding text.
  let keys = 0;
  for (const key in value) {
    keys += 1;
    if (keys > 1 || key !== BYTES_MARKER) return false;
  }
  return keys === 1 && typeof (value as Record<string, unknown>)[BYTES_MARKER] === "string";
}

const MARKER_OPEN = `{"${BYTES_MARKER}":"`;
// Base64 never holds this character: a marker whose text starts with it names a lifted payload.
const LIFTED = "#";

/** A batch's text with its payloads taken out (see liftPayloads). */
export interface LiftedText {
  text: string;
  payloads: string[];
}

const NO_PAYLOADS: readonly string[] = [];

/**
 * Takes the base64 of every marker out of a JSON text before it is parsed: each marker's text
 * becomes "#<n>", the n-th of `payloads`. A batch is mostly payload, and JSON.parse reads every
 * character of a string to copy it, where finding the quotes around base64 is one fast search; the
 * payloads are then decoded straight from slices of the text. A quote right after `{"__bytes":"`
 * is only ever the start of a marker's text, since quotes inside JSON strings are escaped; a text
 * holding an escape is left where it is, for JSON.parse.
 */
export function liftPayloads(text: string): LiftedText {
  let at = text.indexOf(MARKER_OPEN);
  if (at < 0) return { text, payloads: [] };
  const payloads: string[] = [];
  const parts: string[] = [];
  let from = 0;
  let backslash = -1;
  while (at >= 0) {
    const start = at + MARKER_OPEN.length;
    const end = text.indexOf('"', start);
    if (end < 0) break;
    if (backslash < start && backslash !== Infinity) {
      const next = text.indexOf("\\", start);
      backslash = next < 0 ? Infinity : next;
    }
    if (backslash > end && text.charCodeAt(end + 1) === 0x7d /* } */) {
      parts.push(text.slice(from, start), LIFTED, String(payloads.length));
      payloads.push(text.slice(start, end));
      from = end;
    }
    at = text.indexOf(MARKER_OPEN, end);
  }
  if (payloads.length === 0) return { text, payloads };
  parts.push(text.slice(from));
  return { text: parts.join(""), payloads };
}

function markerBytes(marker: { [BYTES_MARKER]: string }, payloads: readonly string[]): Uint8Array {
  const text = marker[BYTES_MARKER];
  if (!text.startsWith(LIFTED)) return bytesFromBase64(text);
  const payload = payloads[Number(text.slice(LIFTED.length))];
  if (payload === undefined) throw new Error(`No lifted payload ${text}`);
  // A payload that is not base64 stays in the record as it came.
  marker[BYTES_MARKER] = payload;
  return bytesFromBase64(payload);
}

/**
 * Replaces every wire-form payload inside a record by its bytes, in place where it can; returns
 * the record (a new value when the record itself is a payload). `payloads` are those lifted out of
 * the batch the record came in. Records are small objects around at most one payload, so the walk
 * stops a few levels down.
 */
export function decodeWireBytes(value: unknown, payloads: readonly string[] = NO_PAYLOADS, depth = 0): unknown {
  if (typeof value !== "object" || value === null || depth > 8) return value;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i += 1) {
      const item: unknown = value[i];
      if (typeof item === "object" && item !== null) value[i] = decodeWireBytes(item, payloads, depth + 1);
    }
    return value;
  }
  if (isMarker(value)) return markerBytes(value, payloads);
  const record = value as Record<string, unknown>;
  for (const key in record) {
    const item = record[key];
    if (typeof item === "object" && item !== null) record[key] = decodeWireBytes(item, payloads, depth + 1);
  }
  return value;
}

/** `JSON.stringify` replacer: byte arrays travel in the wire form. */
export function encodeWireBytes(_key: string, value: unknown): unknown {
  return value instanceof Uint8Array ? { [BYTES_MARKER]: bytesToBase64(value) } : value;
}
