// The release notes' small markup: headings ("## ", "### "), bullet items ("- ", "* "), gaps for
// empty lines, and paragraphs for the rest. Nothing else is interpreted; the text is shown as text.

export type NoteBlock =
  | { kind: "gap" }
  | { kind: "heading"; level: 2 | 3; text: string }
  | { kind: "item"; text: string }
  | { kind: "paragraph"; text: string };

export function parseReleaseNotes(notes: string): NoteBlock[] {
  return notes
    .replace(/\r\n/g, "\n")
    .split("\n")
    .map((raw): NoteBlock => {
      const line = raw.replace(/\s+$/, "");
      if (line === "") return { kind: "gap" };
      if (line.startsWith("### ")) return { kind: "heading", level: 3, text: line.slice(4) };
      if (line.startsWith("## ")) return { kind: "heading", level: 2, text: line.slice(3) };
      if (line.startsWith("- ") || line.startsWith("* ")) return { kind: "item", text: line.slice(2) };
      return { kind: "paragraph", text: line };
    });
}

/** The notes for the language: English prefers `notesEn`; empty notes give the fallback text. */
export function notesFor(
  info: { notes: string; notesEn: string | null },
  language: "en" | "zh",
  fallback: string,
): string {
  const english = info.notesEn?.trim() ?? "";
  const text = language === "en" && english !== "" ? english : info.notes.trim();
  return text === "" ? fallback : text;
}
