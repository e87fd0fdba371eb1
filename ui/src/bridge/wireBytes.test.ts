import { describe, expect, it } from "vitest";
import { bytesFromBase64, bytesToBase64, decodeWireBytes, encodeWireBytes } from "./wireBytes";

const every = Uint8Array.from({ length: 256 }, (_, i) => i);

describe("the bridge's compact bytes", () => {
  it.each([
    ["empty", new Uint8Array()],
    ["one byte", new Uint8Array([0xff])],
    ["every byte value", every],
    ["past one String.fromCharCode slice", Uint8Array.from({ length: 0x8000 + 1 }, (_, i) => (i * 31) & 0xff)],
  ])("round-trips %s through base64", (_, bytes) => {
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    const text = bytesToBase64(bytes);
    expect(text).toBe(btoa(binary));
    expect(bytesFromBase64(text)).toEqual(bytes);
  });

  it("encodes call arguments: a Uint8Array at any depth becomes the marker, nothing else changes", () => {
    const body = JSON.stringify(
      { cmd: "write_session", args: { sessionId: "s", data: new Uint8Array([108, 115, 13]), list: [1, 2], nested: [new Uint8Array()] } },
      encodeWireBytes,
    );
    expect(body).toBe(
      '{"cmd":"write_session","args":{"sessionId":"s","data":{"__bytes":"bHMN"},"list":[1,2],"nested":[{"__bytes":""}]}}',
    );
  });

  it("decodes the markers of a record in place and leaves look-alikes alone", () => {
    const record = JSON.parse(
      '{"type":"data","bytes":{"__bytes":"AAH/"},"list":[{"__bytes":"AQ=="},3],"other":{"__bytes":1},"two":{"__bytes":"AQ==","x":1}}',
    );
    expect(decodeWireBytes(record)).toEqual({
      type: "data",
      bytes: new Uint8Array([0, 1, 255]),
      list: [new Uint8Array([1]), 3],
      other: { __bytes: 1 },
      two: { __bytes: "AQ==", x: 1 },
    });
    expect(decodeWireBytes({ __bytes: "AQ==" })).toEqual(new Uint8Array([1]));
    expect(decodeWireBytes("text")).toBe("text");
    expect(() => decodeWireBytes({ bytes: { __bytes: "@@@@" } })).toThrow();
  });
});
