import { describe, expect, it } from "vitest";
import { bytesFromBase64, bytesToBase64, decodeWireBytes, encodeWireBytes, liftPayloads } from "./wireBytes";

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

describe("payloads lifted out of a batch before it is parsed", () => {
  const decodeBoth = (text: string) => {
    const lifted = liftPayloads(text);
    return { lifted, fast: decodeWireBytes(JSON.parse(lifted.text), lifted.payloads), plain: decodeWireBytes(JSON.parse(text)) };
  };

  it.each([
    ["records of two channels", '[{"k":"c","id":1,"seq":0,"msg":{"type":"data","bytes":{"__bytes":"AAH/"}}},{"k":"c","id":2,"seq":0,"msg":{"type":"data","bytes":{"__bytes":""}}}]', 2],
    ["a payload as the whole record, beside an event", '[{"k":"e","event":"x","payload":{"a":1}},{"k":"c","id":1,"seq":3,"msg":{"__bytes":"AQ=="}}]', 1],
    ["no payload at all", '[{"k":"e","event":"x","payload":"{\\"__bytes\\":\\"AQ==\\"}"}]', 0],
    ["a look-alike with a second key", '[{"k":"c","id":1,"seq":0,"msg":{"v":{"__bytes":"AQ==","more":1}}}]', 0],
  ])("reads %s exactly as JSON.parse does", (_, text, lifted) => {
    const { lifted: out, fast, plain } = decodeBoth(text);
    expect(out.payloads.length).toBe(lifted);
    expect(fast).toEqual(plain);
  });

  it("leaves a marker whose text holds an escape to JSON.parse", () => {
    const out = liftPayloads('[{"a":{"__bytes":"A\\"Q"},"b":{"__bytes":"AQ=="}}]');
    expect(out.payloads).toEqual(["AQ=="]);
    expect(JSON.parse(out.text)).toEqual([{ a: { __bytes: 'A"Q' }, b: { __bytes: "#0" } }]);
  });

  it("carries every byte value and a large payload unchanged, in order", () => {
    const big = Uint8Array.from({ length: (64 << 10) + 1 }, (_, i) => (i * 7) & 0xff);
    const sent = [every, new Uint8Array(), big, Uint8Array.of(0)];
    const text = JSON.stringify(sent.map((bytes, seq) => ({ k: "c", id: 1, seq, msg: { bytes } })), encodeWireBytes);
    const { lifted, fast } = decodeBoth(text);
    expect(lifted.payloads.length).toBe(sent.length);
    const got = (fast as { msg: { bytes: Uint8Array } }[]).map((entry) => entry.msg.bytes);
    expect(got.map((bytes) => bytes.length)).toEqual(sent.map((bytes) => bytes.length));
    expect(got.every((bytes, i) => bytes.every((b, j) => b === sent[i]![j]))).toBe(true);
  });

  it("leaves a payload that is not base64 in the record as it came", () => {
    const out = liftPayloads('{"bytes":{"__bytes":"not base64!"}}');
    const record = JSON.parse(out.text) as { bytes: unknown };
    expect(() => decodeWireBytes(record, out.payloads)).toThrow();
    expect(record.bytes).toEqual({ __bytes: "not base64!" });
  });
});
