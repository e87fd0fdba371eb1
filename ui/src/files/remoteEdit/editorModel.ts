// The editor's rules that do not draw anything: the size a text takes on the server, which text
// an error shows, and the notes a review adds about the mark, line endings and final newline.

import type { LineEndings, RemoteText, RemoteTextEncoding } from "../../bridge";
import { isRemoteTextError } from "../../bridge";
import type { LocaleDictionary } from "../../i18n/dictionary";
import { diffLines, type LineDiff } from "./lineDiff";

/** The most bytes a save may write, and the most characters the text area takes. */
export const REMOTE_TEXT_LIMIT = 512 * 1024;

type Texts = LocaleDictionary["remoteEdit"];

export type ReviewKind = "save" | "restore";

export interface Review {
  kind: ReviewKind;
  /** The document the review was built on. */
  before: RemoteText;
  text: string;
  encoding: RemoteTextEncoding;
  diff: LineDiff;
}

const encoder = new TextEncoder();

/** UTF-8 bytes, one more per line break for CRLF, and three for a byte-order mark. */
export function encodedSize(text: string, encoding: RemoteTextEncoding): number {
  let size = encoder.encode(text).length;
  if (encoding.lineEndings === "crlf") {
    for (let i = text.indexOf("\n"); i !== -1; i = text.indexOf("\n", i + 1)) size += 1;
  }
  if (encoding.hasBom) size += 3;
  return size;
}

export interface ErrorMessage {
  text: string;
  detail: string | null;
}

/** What the editor shows for a failure: the code's text, the cleanup path, or the io text. */
export function errorMessage(error: unknown, t: Texts): ErrorMessage {
  if (isRemoteTextError(error)) {
    if (error.code === "cleanup") {
      if (typeof error.path === "string") return { text: t.cleanup(error.path), detail: null };
    } else {
      const detail = error.code === "io" && typeof error.detail === "string" && error.detail !== "" ? error.detail : null;
      return { text: t.errors[error.code], detail };
    }
  }
  return { text: t.errors.io, detail: null };
}

/** Builds a review of `text` against the document, or null when it cannot be written (too large). */
export function buildReview(kind: ReviewKind, before: RemoteText, text: string, encoding: RemoteTextEncoding): Review | null {
  if (encodedSize(text, encoding) > REMOTE_TEXT_LIMIT) return null;
  const compared = !encoding.hasBom && text.startsWith("\uFEFF") ? text.slice(1) : text;
  return { kind, before, text, encoding, diff: diffLines(before.text, compared) };
}

function endingsLabel(text: string, endings: LineEndings, t: Texts): string {
  return text.includes("\n") ? endings.toUpperCase() : t.noLineBreaks;
}

/** The notes above a review's lines: mark, line endings and final newline. */
export function reviewNotes(review: Review, t: Texts): string[] {
  const notes: string[] = [];
  const { before, text, encoding } = review;
  const bomAfter = encoding.hasBom || text.startsWith("\uFEFF");
  if (before.hasBom !== bomAfter) notes.push(bomAfter ? t.bomAdded : t.bomRemoved);
  const labelBefore = endingsLabel(before.text, before.lineEndings, t);
  const labelAfter = endingsLabel(text, encoding.lineEndings, t);
  if (labelBefore !== labelAfter) notes.push(t.lineEndingsChanged(labelBefore, labelAfter));
  const endedBefore = before.text.endsWith("\n");
  const endsAfter = text.endsWith("\n");
  if (endedBefore !== endsAfter) notes.push(endsAfter ? t.finalNewlineAdded : t.finalNewlineRemoved);
  return notes;
}
