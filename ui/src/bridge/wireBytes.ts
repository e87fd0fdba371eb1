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

/**
 * Replaces every wire-form payload inside a record by its bytes, in place where it can; returns
 * the record (a new value when the record itself is a payload). Records are small objects around
 * at most one payload, so the walk stops a few levels down.
 */
export function decodeWireBytes(value: unknown, depth = 0): unknown {
  if (typeof value !== "object" || value === null || depth > 8) return value;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i += 1) {
      const item: unknown = value[i];
      if (typeof item === "object" && item !== null) value[i] = decodeWireBytes(item, depth + 1);
    }
    return value;
  }
  if (isMarker(value)) return bytesFromBase64(value[BYTES_MARKER]);
  const record = value as Record<string, unknown>;
  for (const key in record) {
    const item = record[key];
    if (typeof item === "object" && item !== null) record[key] = decodeWireBytes(item, depth + 1);
  }
  return value;
}

/** `JSON.stringify` replacer: byte arrays travel in the wire form. */
export function encodeWireBytes(_key: string, value: unknown): unknown {
  return value instanceof Uint8Array ? { [BYTES_MARKER]: bytesToBase64(value) } : value;
}
