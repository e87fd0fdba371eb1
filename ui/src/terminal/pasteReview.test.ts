import { describe, expect, it } from "vitest";
import { commandText } from "./paneInput";
import { hasUnsafeControls, pastePreview, pasteReviewDecision, stripPasteControls } from "./pasteReview";

const ESC = "\u001b";

describe("paste review decisions", () => {
  // A paste that is not held is typed at once and follows the keyboard targets, broadcast included;
  // so what is held does not depend on how many sessions the keyboard reaches.
  // text, preference → review, multiline, controls
  const cases: [string, string, boolean, boolean, boolean, boolean][] = [
    ["one line", "ls -la", true, false, false, false],
    ["LF", "ls\npwd", true, true, true, false],
    ["CR alone", "ls\rpwd", true, true, true, false],
    ["multi-line, preference off", "ls\npwd", false, false, false, false],
    ["tab only", "a\tb", true, false, false, false],
    ["ESC, preference off", `echo ${ESC}[201~; rm -rf x`, false, true, false, true],
    ["an escape sequence in one line", `echo ${ESC}[31mred`, true, true, false, true],
    ["C1 CSI", "echo \u009b31m", true, true, false, true],
    ["backspace", "safe\bX", true, true, false, true],
    ["DEL", "a\u007f", true, true, false, true],
    ["multi-line with controls", `a\n${ESC}b`, true, true, true, true],
    ["Chinese text", "echo 你好", true, false, false, false],
  ];
  it.each(cases)("%s", (_name, text, confirmMultiline, review, multiline, controls) => {
    expect(pasteReviewDecision({ text, confirmMultiline })).toEqual({ review, multiline, controls });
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
