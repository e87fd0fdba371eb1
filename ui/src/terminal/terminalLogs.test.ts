import { describe, expect, it } from "vitest";
import {
  collectLogRows,
  locateLogRow,
  logSeverity,
  readLogicalLine,
  shownLogRows,
  splitLogSegments,
  type LogBuffer,
} from "./terminalLogs";

describe("log classification", () => {
  it.each([
    ["BUILD FAILED", "error"],
    ["ERR! code 1", "error"],
    ["KeyError: 'x'", "error"],
    ["keyerror", null],
    ["java.lang.NullPointerException at Main", "error"],
    ["Traceback (most recent call last):", "error"],
    ["thread main panicked at src/main.rs", "error"],
    ["Warnings: 3", "warning"],
    ["warned once", null],
    ["DeprecationWarning: old api", "warning"],
    ["this is deprecated", "warning"],
    ["error and warning on one line", "error"],
    ["编译错误：找不到文件", "error"],
    ["运行时异常", "error"],
    ["上传失败", "error"],
    ["磁盘空间警告", "warning"],
    ["terror", null],
    ["errors found: 0", "error"],
    ["all good", null],
    ["", null],
  ])("%s", (line, severity) => {
    expect(logSeverity(line)).toBe(severity);
  });

  it("splits a line into words of both colours and plain text", () => {
    expect(splitLogSegments("error: a warning 警告")).toEqual([
      { text: "error", severity: "error" },
      { text: ": a ", severity: null },
      { text: "warning", severity: "warning" },
      { text: " ", severity: null },
      { text: "警告", severity: "warning" },
    ]);
    // A lower-case identifier ending in "error" is no type name; an upper-case ERROR is an error word.
    expect(splitLogSegments("myerror ERROR")).toEqual([
      { text: "myerror ", severity: null },
      { text: "ERROR", severity: "error" },
    ]);
    expect(splitLogSegments("raise ValueError(x)")).toEqual([
      { text: "raise ", severity: null },
      { text: "ValueError", severity: "error" },
      { text: "(x)", severity: null },
    ]);
    expect(splitLogSegments("plain")).toEqual([{ text: "plain", severity: null }]);
  });
});

/** A buffer of fixed-width rows; a row starting with "+" continues the one before it. */
function fakeBuffer(rows: string[], columns: number): LogBuffer & { type: string } {
  const lines = rows.map((raw) => {
    const isWrapped = raw.startsWith("+");
    const text = (isWrapped ? raw.slice(1) : raw).padEnd(columns, " ");
    return {
      isWrapped,
      translateToString(trimRight = false, start = 0, end = columns) {
        const part = text.slice(start, end);
        return trimRight ? part.trimEnd() : part;
      },
    };
  });
  return { type: "normal", length: lines.length, getLine: (index: number) => lines[index] };
}

describe("logical lines", () => {
  it("joins wrapped rows, keeping the blanks inside and trimming the end", () => {
    const buffer = fakeBuffer(["abc  ", "+de   ", "next"], 5);
    expect(readLogicalLine(buffer, 0, 5)).toEqual({ text: "abc  de", next: 2 });
    expect(readLogicalLine(buffer, 2, 5)).toEqual({ text: "next", next: 3 });
  });

  it("keeps the first 1,200 characters of a 3,000-character wrapped line as one row", () => {
    const columns = 100;
    const rows = Array.from({ length: 30 }, (_, i) => (i === 0 ? "" : "+") + String.fromCharCode(97 + (i % 26)).repeat(columns));
    const buffer = fakeBuffer([...rows, "error after"], columns);
    const collected = collectLogRows(buffer, columns);
    expect(collected).toHaveLength(2);
    expect(collected[0]!.text).toHaveLength(1200);
    expect(collected[1]).toEqual({ row: 30, text: "error after", severity: "error" });
  });

  it("scans only the newest 600 rows and skips empty lines", () => {
    const rows = Array.from({ length: 700 }, (_, i) => (i % 2 ? "" : `line ${i}`));
    const collected = collectLogRows(fakeBuffer(rows, 20), 20);
    expect(collected[0]!.row).toBe(100);
    expect(collected).toHaveLength(300);
  });

  it("the panel lists matches newest first, filtered and capped at 180", () => {
    const rows = Array.from({ length: 400 }, (_, i) => ({ row: i, text: i % 2 ? `warning ${i}` : `Error ${i}`, severity: (i % 2 ? "warning" : "error") as "warning" | "error" }));
    const errors = shownLogRows(rows, "error", "");
    expect(errors.matches).toBe(200);
    expect(errors.shown).toHaveLength(180);
    expect(errors.shown[0]!.text).toBe("Error 398");
    expect(shownLogRows(rows, "all", "  WARNING 39 ").shown.map((row) => row.row)).toEqual([399, 397, 395, 393, 391, 39]);
  });

  it("locates a row only while it still reads the same", () => {
    const buffer = fakeBuffer(["one", "fatal: two"], 20);
    const scrolled: number[] = [];
    const terminal = { cols: 20, buffer: { active: buffer, normal: buffer }, scrollToLine: (line: number) => scrolled.push(line) };
    expect(locateLogRow(terminal, { row: 1, text: "fatal: two", severity: "error" })).toBe(true);
    expect(scrolled).toEqual([1]);
    const cleared = fakeBuffer(["", ""], 20);
    expect(locateLogRow({ ...terminal, buffer: { active: cleared, normal: cleared } }, { row: 1, text: "fatal: two", severity: "error" })).toBe(false);
    expect(locateLogRow(terminal, { row: 5, text: "x", severity: null })).toBe(false);
    const alternate = { ...buffer, type: "alternate" };
    expect(locateLogRow({ ...terminal, buffer: { active: alternate, normal: buffer } }, { row: 1, text: "fatal: two", severity: "error" })).toBe(false);
  });
});
