import { describe, expect, it } from "vitest";
import { dictionary } from "../i18n/dictionary";
import {
  connectErrorLine,
  groupRouteRecords,
  recentPaneText,
  routeEndpoint,
  routeProgressText,
  sessionEndLine,
  splitTooltip,
  withoutControls,
  type BufferLike,
} from "./terminalText";

const t = dictionary.en;

function buffer(rows: string[]): BufferLike {
  return { length: rows.length, getLine: (index) => (rows[index] === undefined ? undefined : { translateToString: () => rows[index]! }) };
}

describe("terminal text", () => {
  it.each([
    ["plain", "plain"],
    ["a\u001b[31mb", "a [31mb"],
    ["tab\there\r\n", "tab here  "],
    ["\u007f\u0080\u009f", "   "],
    ["中文 ok", "中文 ok"],
  ])("blanks control characters in %j", (input, expected) => {
    expect(withoutControls(input)).toBe(expected);
  });

  it("frames the error and end lines", () => {
    expect(connectErrorLine("Connection error: ", "refused\n")).toBe("\r\n\u001b[31mConnection error: refused \u001b[0m");
    expect(sessionEndLine("Shell exited")).toBe("\r\n\u001b[90m[Shell exited]\u001b[0m");
  });

  it("reads the last 40 non-blank lines among the last 45 rows, without trailing blanks", () => {
    const rows = Array.from({ length: 60 }, (_, i) => (i % 10 === 0 ? "   " : `line ${i}   `));
    const text = recentPaneText(buffer(rows));
    const lines = text.split("\n");
    expect(lines).toHaveLength(40);
    // Rows 15..59, four of them blank: 41 lines, of which the last 40.
    expect(lines[0]).toBe("line 16");
    expect(lines[lines.length - 1]).toBe("line 59");
    expect(text).not.toMatch(/ \n| $/);
    expect(recentPaneText(buffer(["a", " ", "b"]))).toBe("a\nb");
  });

  it.each([
    ["web.internal", 22, "web.internal:22"],
    ["fe80::1", 2222, "[fe80::1]:2222"],
    ["[fe80::1]", 22, "[fe80::1]:22"],
  ])("writes the endpoint of %s:%d as %s", (host, port, expected) => {
    expect(routeEndpoint(host, port)).toBe(expected);
  });

  it("groups route records by hop in order of first appearance", () => {
    const records = [
      { stage: "dns", host: "bastion", port: 22, hop: 1, total: 2 },
      { stage: "tcp", host: "bastion", port: 22, hop: 1, total: 2 },
      { stage: "tunnel", host: "db", port: 2222, hop: 2, total: 2 },
      { stage: "authenticated", host: "bastion", port: 22, hop: 1, total: 2 },
    ];
    expect(groupRouteRecords(records)).toEqual([
      { hop: 1, total: 2, endpoint: "bastion:22", records: [0, 1, 3] },
      { hop: 2, total: 2, endpoint: "db:2222", records: [2] },
    ]);
    expect(routeProgressText(t, records[2]!)).toBe("Hop 2 of 2 · Opening tunnel through jump host");
    expect(routeProgressText(t, { ...records[2]!, stage: "future" })).toBe("Hop 2 of 2 · future");
  });

  it.each([
    ["Split Right (⌘D)", "Ctrl+Shift+D", "Split Right (Ctrl+Shift+D)"],
    ["向下分屏 (⌘⇧D)", "Ctrl+Alt+D", "向下分屏 (Ctrl+Alt+D)"],
    ["Split", "⌘D", "Split (⌘D)"],
  ])("puts the platform shortcut into %s", (text, shortcut, expected) => {
    expect(splitTooltip(text, shortcut)).toBe(expected);
  });
});
