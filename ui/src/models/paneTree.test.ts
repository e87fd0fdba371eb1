import { describe, expect, it } from "vitest";
import {
  arrangeTree,
  buildBalancedTree,
  clampSplitRatio,
  leavesOf,
  makeSplit,
  removeLeaf,
  setSplitRatio,
  splitLeaf,
  swapLeaves,
  type PaneLeaf,
  type PaneNode,
} from "./paneTree";

function leaf(id: string): PaneLeaf {
  return { kind: "leaf", paneId: id, sessionId: null, title: id, protocol: "ssh" };
}

/** A compact picture of a tree: leaves by id, splits as h(…) / v(…) with the ratio. */
function shape(node: PaneNode): string {
  if (node.kind === "leaf") return node.paneId;
  const ratio = Number(node.ratio.toFixed(2));
  return `${node.direction === "horizontal" ? "h" : "v"}${ratio}(${shape(node.first)},${shape(node.second)})`;
}

const ids = (node: PaneNode | undefined) => leavesOf(node).map((entry) => entry.paneId);

describe("buildBalancedTree", () => {
  it.each([
    [["a"], "horizontal", true, "a"],
    [["a", "b"], "horizontal", true, "h0.5(a,b)"],
    [["a", "b", "c"], "horizontal", true, "h0.67(v0.5(a,b),c)"],
    [["a", "b", "c", "d"], "horizontal", true, "h0.5(v0.5(a,b),v0.5(c,d))"],
    // Five alternating from horizontal: a block of three (a pair over one) beside two stacked.
    [["a", "b", "c", "d", "e"], "horizontal", true, "h0.6(v0.67(h0.5(a,b),c),v0.5(d,e))"],
    [["a", "b", "c"], "horizontal", false, "h0.67(h0.5(a,b),c)"],
    [["a", "b", "c"], "vertical", false, "v0.67(v0.5(a,b),c)"],
  ] as const)("builds %j %s alternate=%s as %s", (names, direction, alternate, expected) => {
    expect(shape(buildBalancedTree(names.map(leaf), direction, alternate))).toBe(expected);
  });

  it("refuses an empty list", () => {
    expect(() => buildBalancedTree([])).toThrow();
  });
});

describe("arrangeTree", () => {
  const four = buildBalancedTree(["a", "b", "c", "d"].map(leaf), "vertical", false);

  it.each([
    ["grid", undefined, "h0.5(v0.5(a,b),v0.5(c,d))"],
    ["columns", undefined, "h0.5(h0.5(a,b),h0.5(c,d))"],
    ["rows", undefined, "v0.5(v0.5(a,b),v0.5(c,d))"],
    // The third pane active: it goes left at 62 %, the others stacked in their order.
    ["mainLeft", "c", "h0.62(c,v0.67(v0.5(a,b),d))"],
    ["mainTop", "c", "v0.62(c,h0.67(h0.5(a,b),d))"],
    // Without an active pane the first leaf is the main one.
    ["mainLeft", undefined, "h0.62(a,v0.67(v0.5(b,c),d))"],
    ["mainLeft", "missing", "h0.62(a,v0.67(v0.5(b,c),d))"],
  ] as const)("arranges four panes as %s (active %s)", (preset, active, expected) => {
    expect(shape(arrangeTree(four, preset, active))).toBe(expected);
  });

  it("leaves a single pane as it is", () => {
    const single = leaf("a");
    expect(arrangeTree(single, "grid")).toBe(single);
  });

  it("keeps the pane records themselves", () => {
    const arranged = arrangeTree(four, "grid");
    expect(leavesOf(arranged)).toEqual(leavesOf(four));
    expect(leavesOf(arranged)[0]).toBe(leavesOf(four)[0]);
  });
});

describe("splitLeaf and removeLeaf", () => {
  it.each([
    [false, "h0.5(a,n)"],
    [true, "h0.5(n,a)"],
  ])("puts the new node before=%s", (before, expected) => {
    expect(shape(splitLeaf(leaf("a"), "a", "horizontal", leaf("n"), before))).toBe(expected);
  });

  it("splits only the named leaf, deep in the tree", () => {
    const tree = makeSplit(leaf("a"), makeSplit(leaf("b"), leaf("c"), "vertical", 0.3), "horizontal", 0.7);
    expect(shape(splitLeaf(tree, "c", "horizontal", leaf("n")))).toBe("h0.7(a,v0.3(b,h0.5(c,n)))");
  });

  it.each([
    ["a", "v0.3(b,c)"],
    ["b", "h0.7(a,c)"],
    ["c", "h0.7(a,b)"],
    ["missing", "h0.7(a,v0.3(b,c))"],
  ])("removes %s and replaces its parent split by the sibling", (id, expected) => {
    const tree = makeSplit(leaf("a"), makeSplit(leaf("b"), leaf("c"), "vertical", 0.3), "horizontal", 0.7);
    expect(shape(removeLeaf(tree, id)!)).toBe(expected);
  });

  it("leaves nothing when the last leaf goes", () => {
    expect(removeLeaf(leaf("a"), "a")).toBeUndefined();
  });
});

describe("swapLeaves", () => {
  const tree = makeSplit(leaf("a"), makeSplit(leaf("b"), leaf("c"), "vertical", 0.3), "horizontal", 0.7);

  it.each([
    ["a", 1, "h0.7(b,v0.3(a,c))"],
    ["b", 1, "h0.7(a,v0.3(c,b))"],
    ["c", -1, "h0.7(a,v0.3(c,b))"],
    ["a", -1, "h0.7(a,v0.3(b,c))"],
    ["c", 1, "h0.7(a,v0.3(b,c))"],
    ["missing", 1, "h0.7(a,v0.3(b,c))"],
  ] as const)("moves %s by %d keeping shape and ratios", (id, offset, expected) => {
    expect(shape(swapLeaves(tree, id, offset))).toBe(expected);
  });

  it("returns the same tree when nothing moves", () => {
    expect(swapLeaves(tree, "a", -1)).toBe(tree);
  });
});

describe("split ratios", () => {
  it.each([
    [0.9, 0.85],
    [0.1, 0.15],
    [0.4, 0.4],
    [Number.NaN, 0.5],
  ])("clamps %d to %d", (input, expected) => {
    expect(clampSplitRatio(input)).toBe(expected);
  });

  it("sets the ratio of one split only", () => {
    const inner = makeSplit(leaf("b"), leaf("c"), "vertical", 0.3);
    const tree = makeSplit(leaf("a"), inner, "horizontal", 0.7);
    const next = setSplitRatio(tree, inner.splitId, 0.95);
    expect(shape(next)).toBe("h0.7(a,v0.85(b,c))");
    expect(ids(next)).toEqual(["a", "b", "c"]);
    expect(setSplitRatio(tree, "missing", 0.2)).toBe(tree);
  });
});
