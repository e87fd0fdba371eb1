import { describe, expect, it } from "vitest";
import { notesFor, parseReleaseNotes } from "./releaseNotes";

describe("release notes", () => {
  it("reads headings, bullets, gaps and paragraphs and nothing else", () => {
    expect(parseReleaseNotes("## Fixes  \r\n- one\r\n\r\n* two\n### Small\n<b>x</b> **y**\n-not a bullet")).toEqual([
      { kind: "heading", level: 2, text: "Fixes" },
      { kind: "item", text: "one" },
      { kind: "gap" },
      { kind: "item", text: "two" },
      { kind: "heading", level: 3, text: "Small" },
      { kind: "paragraph", text: "<b>x</b> **y**" },
      { kind: "paragraph", text: "-not a bullet" },
    ]);
  });

  it("picks the notes for the language with a fallback", () => {
    const table: [string, string | null, "en" | "zh", string][] = [
      ["中文", " English ", "en", "English"],
      ["中文", "  ", "en", "中文"],
      ["中文", "English", "zh", "中文"],
      [" ", null, "zh", "fallback"],
      ["", null, "en", "fallback"],
    ];
    for (const [notes, notesEn, language, expected] of table)
      expect(notesFor({ notes, notesEn }, language, "fallback")).toBe(expected);
  });
});
