import { describe, expect, it } from "vitest";
import type { RemoteText } from "../../bridge";
import { dictionary } from "../../i18n/dictionary";
import { buildReview, encodedSize, errorMessage, REMOTE_TEXT_LIMIT, reviewNotes } from "./editorModel";

const t = dictionary.en.remoteEdit;
const doc = (text: string, more: Partial<RemoteText> = {}): RemoteText => ({
  text,
  revision: "r1",
  lineEndings: "lf",
  hasBom: false,
  readOnly: false,
  ...more,
});

describe("errorMessage", () => {
  it.each([
    [{ code: "conflict" }, t.errors.conflict, null],
    [{ code: "commitUnknown" }, t.errors.commitUnknown, null],
    [{ code: "unavailable" }, t.errors.unavailable, null],
    [{ code: "cleanup", path: "/srv/.zelvaterm-edit-1" }, "The save failed and a temporary copy remains at /srv/.zelvaterm-edit-1.", null],
    [{ code: "io", detail: "Connection lost" }, t.errors.io, "Connection lost"],
    [{ code: "io", detail: "" }, t.errors.io, null],
    [{ code: "io" }, t.errors.io, null],
    [{ code: "somethingNew" }, t.errors.io, null],
    ["SFTP session ended", t.errors.io, null],
    [null, t.errors.io, null],
    [{ code: "cleanup" }, t.errors.io, null],
  ])("%j shows its text", (error, text, detail) => {
    expect(errorMessage(error, t)).toEqual({ text, detail });
  });

  it("has a text for every code in both languages", () => {
    for (const locale of ["en", "zh"] as const) {
      const texts = dictionary[locale].remoteEdit.errors;
      for (const code of Object.keys(dictionary.en.remoteEdit.errors)) expect(texts[code as keyof typeof texts]).toBeTruthy();
    }
  });
});

describe("encodedSize", () => {
  it("counts UTF-8 bytes, CRLF line breaks and the mark", () => {
    expect(encodedSize("a\nb\n", { lineEndings: "lf", hasBom: false })).toBe(4);
    expect(encodedSize("a\nb\n", { lineEndings: "crlf", hasBom: false })).toBe(6);
    expect(encodedSize("a\nb\n", { lineEndings: "cr", hasBom: true })).toBe(7);
    expect(encodedSize("中\n", { lineEndings: "lf", hasBom: false })).toBe(4);
  });

  it("lets a full draft through with LF but not with CRLF once it holds a line break", () => {
    const full = "a".repeat(REMOTE_TEXT_LIMIT - 1) + "\n";
    expect(buildReview("save", doc("a\n"), full, { lineEndings: "lf", hasBom: false })).not.toBeNull();
    expect(buildReview("save", doc("a\n"), full, { lineEndings: "crlf", hasBom: false })).toBeNull();
    expect(buildReview("save", doc("a\n"), "a".repeat(REMOTE_TEXT_LIMIT), { lineEndings: "crlf", hasBom: false })).not.toBeNull();
  });
});

describe("review notes", () => {
  const notes = (before: RemoteText, text: string, lineEndings: RemoteText["lineEndings"], hasBom: boolean) =>
    reviewNotes(buildReview("save", before, text, { lineEndings, hasBom })!, t);

  it("says nothing for a plain line change", () => {
    const review = buildReview("save", doc("a\nb\nc\n"), "a\nx\nc\n", { lineEndings: "lf", hasBom: false })!;
    expect(reviewNotes(review, t)).toEqual([]);
    expect(t.diffSummary(review.diff.removed, review.diff.added)).toBe("1 removed · 1 added");
  });

  it("reports an added mark and keeps it out of the diff", () => {
    const review = buildReview("save", doc("a\n"), "\uFEFFa\n", { lineEndings: "lf", hasBom: false })!;
    expect(reviewNotes(review, t)).toEqual([t.bomAdded]);
    expect(review.diff.lines).toEqual([]);
  });

  it.each([
    ["restoring a CRLF version over LF", doc("a\nb\n"), "a\nb\n", "crlf", false, ["Line endings change from LF to CRLF."]],
    ["a text that loses its only line break", doc("a\n"), "a", "lf", false, ["Line endings change from LF to no line breaks.", t.finalNewlineRemoved]],
    ["a first line break", doc("a"), "a\n", "lf", false, ["Line endings change from no line breaks to LF.", t.finalNewlineAdded]],
    ["the mark removed", doc("a\n", { hasBom: true }), "a\n", "lf", false, [t.bomRemoved]],
  ] as const)("%s", (_name, before, text, endings, bom, expected) => {
    expect(notes(before, text, endings, bom)).toEqual(expected);
  });
});
