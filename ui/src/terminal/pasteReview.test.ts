import { describe, expect, it } from "vitest";
import { commandText } from "./paneInput";
import { hasUnsafeControls, pastePreview, pasteReviewDecision, stripPasteControls } from "./pasteReview";

const ESC = "\u001b";

describe("paste review decisions", () => {
  // text, preference, sessions reached → review, multiline, controls, broadcast, targets
  const cases: [string, string, boolean, number, boolean, boolean, boolean, boolean, number][] = [
    ["one line", "ls -la", true, 1, false, false, false, false, 1],
    ["LF", "ls\npwd", true, 1, true, true, false, false, 1],
    ["CR alone", "ls\rpwd", true, 1, true, true, false, false, 1],
    ["multi-line, preference off", "ls\npwd", false, 1, false, false, false, false, 1],
    ["tab only", "a\tb", true, 1, false, false, false, false, 1],
    ["ESC, preference off", `echo ${ESC}[201~; rm -rf x`, false, 1, true, false, true, false, 1],
    ["C1 CSI", "echo \u009b31m", true, 1, true, false, true, false, 1],
    ["backspace", "safe\bX", true, 1, true, false, true, false, 1],
    ["DEL", "a\u007f", true, 1, true, false, true, false, 1],
    ["one line to three sessions", "uptime", true, 3, true, false, false, true, 3],
    ["multi-line to three sessions: this pane only", "a\nb", true, 3, true, true, false, false, 1],
    ["multi-line, preference off, three sessions", "a\nb", false, 3, true, false, false, true, 3],
    ["controls to three sessions: this pane only", `x${ESC}`, true, 3, true, false, true, false, 1],
    ["Chinese text", "echo 你好", true, 1, false, false, false, false, 1],
  ];
  it.each(cases)("%s", (_name, text, confirmMultiline, keyboardSessions, review, multiline, controls, broadcast, targets) => {
    expect(pasteReviewDecision({ text, confirmMultiline, keyboardSessions })).toEqual({
      review,
      multiline,
      controls,
      broadcast,
      targets,
    });
  });
});

describe("stripping controls", () => {
  it.each([
    ["a bracket end cannot escape", `echo ${ESC}[201~rm -rf /${ESC}[200~`, "echo [201~rm -rf /[200~"],
    ["line breaks become LF", "a\r\nb\rc\nd", "a\nb\nc\nd"],
    ["TAB stays", "a\tb", "a\tb"],
    ["C0, DEL and C1 go", "a\u0000b\u0007c\u007fd\u0085e\u009bf", "abcdef"],
    ["other text stays", "日本語 ✓ 🙂", "日本語 ✓ 🙂"],
  ])("%s", (_name, text, expected) => {
    expect(stripPasteControls(text)).toBe(expected);
    expect(hasUnsafeControls(stripPasteControls(text))).toBe(false);
  });

  it("inserted commands are stripped before bracketing", () => {
    expect(commandText(`ls${ESC}[201~`, true, true)).toBe(`${ESC}[200~ls[201~${ESC}[201~\r`);
    expect(commandText("a\u0003b", false, false)).toBe("ab");
  });
});

describe("paste preview", () => {
  it("shows 2,000 characters and an ellipsis", () => {
    expect(pastePreview("x".repeat(2000))).toBe("x".repeat(2000));
    expect(pastePreview("y".repeat(2500))).toBe(`${"y".repeat(2000)}…`);
    // Characters, not UTF-16 units: an emoji is never cut in half.
    expect(pastePreview("🙂".repeat(2001))).toBe(`${"🙂".repeat(2000)}…`);
  });
});
