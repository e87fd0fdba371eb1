// The line diff the editor's review shows: the equal lines at both ends are skipped, the region
// between them is aligned by a longest common subsequence when its table stays small, and the
// listed lines are capped in number and clipped in width so a huge change stays cheap to draw.

/** Cells of the alignment table above which a region is shown as one block, unaligned. */
export const DIFF_CELL_LIMIT = 250_000;
/** Lines listed of each kind, over the whole diff. */
export const DIFF_LISTED_LINES = 100;
/** Characters shown of one line, and how far before the first difference they start. */
export const DIFF_LINE_CHARS = 384;
export const DIFF_ANCHOR_LEAD = 64;

export interface DiffLine {
  kind: "removed" | "added";
  /** 1-based line number in its own text. */
  number: number;
  text: string;
  clippedStart: boolean;
  clippedEnd: boolean;
}

export interface LineDiff {
  lines: DiffLine[];
  removed: number;
  added: number;
  /** False when the region was too large to align. */
  exact: boolean;
}

/** The lines of a text: a trailing "\n" does not start another line; an empty text has none. */
export function splitLines(text: string): string[] {
  if (text === "") return [];
  const lines = text.split("\n");
  if (text.endsWith("\n")) lines.pop();
  return lines;
}

interface Hunk {
  removedFrom: number; // index in the saved lines
  removedTo: number;
  addedFrom: number; // index in the proposed lines
  addedTo: number;
}

function commonPrefix(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i += 1;
  return i;
}

function clip(kind: DiffLine["kind"], number: number, line: string, anchor: number): DiffLine {
  const start = Math.max(0, Math.min(line.length - DIFF_LINE_CHARS, anchor - DIFF_ANCHOR_LEAD));
  const end = start + DIFF_LINE_CHARS;
  return { kind, number, text: line.slice(start, end), clippedStart: start > 0, clippedEnd: end < line.length };
}

export function diffLines(saved: string, proposed: string): LineDiff {
  const a = splitLines(saved);
  const b = splitLines(proposed);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head += 1;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail += 1;
  const w = a.length - head - tail;
  const v = b.length - head - tail;

  const hunks: Hunk[] = [];
  let exact = true;
  const whole = () => hunks.push({ removedFrom: head, removedTo: head + w, addedFrom: head, addedTo: head + v });
  if (w === 0 && v === 0) {
    // Nothing differs.
  } else if (w === 0 || v === 0) {
    whole();
  } else if ((w + 1) * (v + 1) > DIFF_CELL_LIMIT) {
    exact = false;
    whole();
  } else {
    // table[i * (v + 1) + j]: the longest common subsequence of saved[i..] and proposed[j..].
    const stride = v + 1;
    const table = new Uint16Array((w + 1) * stride);
    for (let i = w - 1; i >= 0; i -= 1) {
      for (let j = v - 1; j >= 0; j -= 1) {
        table[i * stride + j] =
          a[head + i] === b[head + j]
            ? table[(i + 1) * stride + j + 1] + 1
            : Math.max(table[(i + 1) * stride + j], table[i * stride + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    let fromI = 0;
    let fromJ = 0;
    const close = (toI: number, toJ: number) => {
      if (toI > fromI || toJ > fromJ)
        hunks.push({ removedFrom: head + fromI, removedTo: head + toI, addedFrom: head + fromJ, addedTo: head + toJ });
    };
    while (i < w && j < v) {
      if (a[head + i] === b[head + j]) {
        close(i, j);
        i += 1;
        j += 1;
        fromI = i;
        fromJ = j;
      } else if (table[(i + 1) * stride + j] >= table[i * stride + j + 1]) {
        i += 1;
      } else {
        j += 1;
      }
    }
    close(w, v);
  }

  const lines: DiffLine[] = [];
  let removed = 0;
  let added = 0;
  for (const hunk of hunks) {
    const single = hunk.removedTo - hunk.removedFrom === 1 && hunk.addedTo - hunk.addedFrom === 1;
    const anchor = single ? commonPrefix(a[hunk.removedFrom], b[hunk.addedFrom]) : 0;
    for (let k = hunk.removedFrom; k < hunk.removedTo; k += 1) {
      if (removed < DIFF_LISTED_LINES) lines.push(clip("removed", k + 1, a[k], anchor));
      removed += 1;
    }
    for (let k = hunk.addedFrom; k < hunk.addedTo; k += 1) {
      if (added < DIFF_LISTED_LINES) lines.push(clip("added", k + 1, b[k], anchor));
      added += 1;
    }
  }
  return { lines, removed, added, exact };
}
