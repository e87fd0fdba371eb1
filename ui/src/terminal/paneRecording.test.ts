import { describe, expect, it } from "vitest";
import { bufferExportText, exportFileName, Recorder } from "./paneRecording";

function clock(times: number[]) {
  let mono = 0;
  return {
    set: (value: number) => (mono = value),
    clock: { monotonic: () => mono, wall: () => times[0]! },
  };
}

describe("asciicast recording", () => {
  it("keeps output up to its bound, in order, and never half a character", () => {
    const bound = 1000;
    const recorder = new Recorder(clock([0]).clock, bound);
    recorder.start();
    for (let i = 0; i < 9; i += 1) recorder.output(new Uint8Array(100).fill(0x61 + i));
    // One character short of the bound, then an emoji (two UTF-16 units) that would cross it: the
    // recording ends before it, and nothing after it is taken either.
    recorder.output(new Uint8Array(99).fill(0x7a));
    recorder.output(new TextEncoder().encode("🙂b"));
    recorder.output(new TextEncoder().encode("c"));
    const events = recorder.finish({ cols: 80, rows: 24 }, "t").trimEnd().split("\n").slice(1);
    const text = events.map((line) => JSON.parse(line)[2] as string).join("");
    expect(text).toBe([..."abcdefghi"].map((ch) => ch.repeat(100)).join("") + "z".repeat(99));
    // A new recording starts empty and takes output again.
    recorder.start();
    recorder.output(new TextEncoder().encode("again"));
    expect(recorder.finish({ cols: 80, rows: 24 }, "t")).toContain('"again"');
  });

  it("writes the header and one event line per decoded output, times in seconds to 4 decimals", () => {
    const c = clock([1_765_700_000_987]);
    const recorder = new Recorder(c.clock);
    c.set(1000);
    recorder.start();
    c.set(1000.04);
    recorder.output(new TextEncoder().encode("hi\r\n"));
    c.set(3123.456789);
    recorder.output(new TextEncoder().encode('"q"'));
    const lines = recorder.finish({ cols: 120, rows: 30 }, "web-1").split("\n");
    expect(lines).toHaveLength(4);
    expect(lines[3]).toBe("");
    expect(JSON.parse(lines[0]!)).toEqual({ version: 2, width: 120, height: 30, timestamp: 1_765_700_000, title: "web-1" });
    expect(JSON.parse(lines[1]!)).toEqual([0, "o", "hi\r\n"]);
    expect(JSON.parse(lines[2]!)).toEqual([2.1235, "o", '"q"']);
  });

  it("completes a character split across two records, and defaults an unsized terminal to 80x24", () => {
    const c = clock([0]);
    const recorder = new Recorder(c.clock);
    recorder.start();
    const bytes = new TextEncoder().encode("é中🙂");
    recorder.output(bytes.slice(0, 1));
    recorder.output(bytes.slice(1, 4));
    recorder.output(bytes.slice(4));
    const lines = recorder.finish({ cols: 0, rows: 0 }, "t").trimEnd().split("\n");
    expect(JSON.parse(lines[0]!)).toMatchObject({ width: 80, height: 24 });
    expect(lines.slice(1).map((line) => JSON.parse(line)[2]).join("")).toBe("é中🙂");
    expect(lines).toHaveLength(3); // the first byte alone decodes to nothing and makes no event
  });

  it("an empty recording is the header and an empty line, and a restart forgets old events", () => {
    const c = clock([5000]);
    const recorder = new Recorder(c.clock);
    recorder.start();
    recorder.output(new Uint8Array([0x61]));
    recorder.start();
    expect(recorder.finish({ cols: 80, rows: 24 }, "x")).toBe(`${JSON.stringify({ version: 2, width: 80, height: 24, timestamp: 5, title: "x" })}\n`);
  });
});

describe("buffer export and file names", () => {
  it("joins the rows without trailing blanks and ends with one newline", () => {
    const rows = ["$ ls   ", "a  b", "", "   ", ""];
    const buffer = { length: rows.length, getLine: (i: number) => ({ translateToString: () => rows[i]! }) };
    expect(bufferExportText(buffer)).toBe("$ ls\na  b\n");
    expect(bufferExportText({ length: 0, getLine: () => undefined })).toBe("\n");
  });

  it.each([
    ["web-1", "web-1-2026-01-02-03-04-05"],
    ["root@db: ~/srv", "root_db_srv-2026-01-02-03-04-05"],
    ["!!!", "session-2026-01-02-03-04-05"],
    ["本地终端", "session-2026-01-02-03-04-05"],
    ["a.b_c", "a.b_c-2026-01-02-03-04-05"],
  ])("%s", (title, name) => {
    expect(exportFileName(title, new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))).toBe(name);
  });
});
