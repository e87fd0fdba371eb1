import { describe, expect, it } from "vitest";
import { DIFF_CELL_LIMIT, diffLines, splitLines } from "./lineDiff";

const lines = (prefix: string, count: number) => Array.from({ length: count }, (_, i) => `${prefix}${i}`).join("\n") + "\n";
const brief = (diff: ReturnType<typeof diffLines>) => diff.lines.map((l) => `${l.kind === "removed" ? "-" : "+"}${l.number}:${l.text}`);

describe("splitLines", () => {
  it.each([
    ["", []],
    ["a", ["a"]],
    ["a\n", ["a"]],
    ["a\n\n", ["a", ""]],
    ["\n", [""]],
    ["a\nb", ["a", "b"]],
  ])("%j has the lines %j", (text, expected) => {
    expect(splitLines(text)).toEqual(expected);
  });
});

describe("diffLines", () => {
  it.each([
    { name: "one changed line", saved: "a\nb\nc\n", proposed: "a\nx\nc\n", lines: ["-2:b", "+2:x"], removed: 1, added: 1 },
    { name: "nothing differs", saved: "a\nb\n", proposed: "a\nb\n", lines: [], removed: 0, added: 0 },
    { name: "only the final newline differs", saved: "a\nb", proposed: "a\nb\n", lines: [], removed: 0, added: 0 },
    { name: "lines added at the end", saved: "a\n", proposed: "a\nb\nc\n", lines: ["+2:b", "+3:c"], removed: 0, added: 2 },
    { name: "everything removed", saved: "a\nb\n", proposed: "", lines: ["-1:a", "-2:b"], removed: 2, added: 0 },
    {
      name: "two separate hunks, removed before added in each",
      saved: "a\nb\nc\nd\ne\n",
      proposed: "a\nB\nc\nd\nE\nF\n",
      lines: ["-2:b", "+2:B", "-5:e", "+5:E", "+6:F"],
      removed: 2,
      added: 3,
    },
    {
      name: "a moved line aligns on the common subsequence",
      saved: "x\na\nb\nc\n",
      proposed: "a\nb\nc\nx\n",
      lines: ["-1:x", "+4:x"],
      removed: 1,
      added: 1,
    },
    {
      name: "repeated lines: the equal ends are skipped before aligning",
      saved: "a\na\na\n",
      proposed: "a\na\n",
      lines: ["-3:a"],
      removed: 1,
      added: 0,
    },
  ])("$name", ({ saved, proposed, lines: expected, removed, added }) => {
    const diff = diffLines(saved, proposed);
    expect(brief(diff)).toEqual(expected);
    expect(diff.removed).toBe(removed);
    expect(diff.added).toBe(added);
    expect(diff.exact).toBe(true);
  });

  it("aligns a region just inside the cell limit and gives up just past it", () => {
    // 499 × 499 differing lines: 500 × 500 = 250,000 cells, exactly the limit.
    expect((499 + 1) * (499 + 1)).toBe(DIFF_CELL_LIMIT);
    const inside = diffLines(lines("a", 499), lines("b", 499));
    expect(inside.exact).toBe(true);
    expect(inside.removed).toBe(499);
    // One line more on one side: 501 × 500 cells.
    expect(diffLines(lines("a", 500), lines("b", 499)).exact).toBe(false);

    // The shared first and last lines are skipped; the 600 × 600 between them is too large.
    const saved = "head\n" + lines("old", 600) + "tail\n";
    const proposed = "head\n" + lines("new", 600) + "tail\n";
    const outside = diffLines(saved, proposed);
    expect(outside.exact).toBe(false);
    expect(outside.removed).toBe(600);
    expect(outside.added).toBe(600);
    expect(outside.lines.filter((l) => l.kind === "removed")).toHaveLength(100);
    expect(outside.lines.filter((l) => l.kind === "added")).toHaveLength(100);
    expect(outside.lines[0]).toMatchObject({ kind: "removed", number: 2, text: "old0" });
    expect(outside.lines[100]).toMatchObject({ kind: "added", number: 2, text: "new0" });
  });

  it("caps listed lines over the whole diff, not per hunk", () => {
    const saved = Array.from({ length: 300 }, (_, i) => `s${i}`).join("\n");
    // Every other line changes: 150 hunks of one removed and one added line.
    const proposed = saved
      .split("\n")
      .map((line, i) => (i % 2 === 0 ? `${line}!` : line))
      .join("\n");
    const diff = diffLines(saved, proposed);
    expect(diff.removed).toBe(150);
    expect(diff.added).toBe(150);
    expect(diff.lines).toHaveLength(200);
    expect(diff.lines.at(-1)).toMatchObject({ kind: "added", number: 199 });
  });

  it("clips a long line around its first difference", () => {
    const before = "x".repeat(1000);
    const after = "x".repeat(500) + "Y" + "x".repeat(499);
    const diff = diffLines(before + "\n", after + "\n");
    expect(diff.lines).toHaveLength(2);
    for (const line of diff.lines) {
      expect(line.clippedStart).toBe(true);
      expect(line.clippedEnd).toBe(true);
      expect(line.text).toHaveLength(384);
    }
    // Characters 436 to 820 of the proposed line: the difference sits 64 characters in.
    expect(diff.lines[1].text.indexOf("Y")).toBe(64);
  });

  it("anchors only a one-for-one change and clamps to the line's end", () => {
    const long = "a".repeat(500);
    const tail = diffLines(long + "\n", long + "b\n");
    // The difference is at 500 of a 501-character line: the window ends at the line's end.
    expect(tail.lines[1]).toMatchObject({ clippedStart: true, clippedEnd: false });
    expect(tail.lines[1].text.endsWith("b")).toBe(true);
    const many = diffLines(long + "\nq\n", long + "b\nr\n");
    // Two removed and two added lines: no anchor, the lines show from their start.
    expect(many.lines[0]).toMatchObject({ clippedStart: false, clippedEnd: true });
  });
});
