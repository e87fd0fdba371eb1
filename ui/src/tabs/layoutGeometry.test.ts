import { describe, expect, it } from "vitest";
import { dividerStyle, layoutTree, ratioFromPointer, type DividerBox } from "./layoutGeometry";
import { makeSplit, type PaneLeaf } from "../models/paneTree";

function leaf(id: string): PaneLeaf {
  return { kind: "leaf", paneId: id, sessionId: null, title: id, protocol: "ssh" };
}

describe("layoutTree", () => {
  it("gives a single leaf the whole rectangle and no divider", () => {
    expect(layoutTree(leaf("a"))).toEqual({
      panes: [{ leaf: leaf("a"), rect: { left: 0, top: 0, width: 100, height: 100 } }],
      dividers: [],
    });
  });

  it("cuts each split at its ratio and lists a split's divider before those of its sides", () => {
    // a | (b over (c | d)), laid out in the left 60 % (the panes beside the file browser).
    const right = makeSplit(leaf("c"), leaf("d"), "horizontal", 0.5);
    const column = makeSplit(leaf("b"), right, "vertical", 0.25);
    const root = makeSplit(leaf("a"), column, "horizontal", 0.5);
    const layout = layoutTree(root, { left: 0, top: 0, width: 60, height: 100 });

    expect(layout.panes.map((pane) => [pane.leaf.paneId, pane.rect])).toEqual([
      ["a", { left: 0, top: 0, width: 30, height: 100 }],
      ["b", { left: 30, top: 0, width: 30, height: 25 }],
      ["c", { left: 30, top: 25, width: 15, height: 75 }],
      ["d", { left: 45, top: 25, width: 15, height: 75 }],
    ]);
    expect(layout.dividers).toEqual([
      { splitId: root.splitId, direction: "horizontal", ratio: 0.5, rect: { left: 0, top: 0, width: 60, height: 100 } },
      { splitId: column.splitId, direction: "vertical", ratio: 0.25, rect: { left: 30, top: 0, width: 30, height: 100 } },
      { splitId: right.splitId, direction: "horizontal", ratio: 0.5, rect: { left: 30, top: 25, width: 30, height: 75 } },
    ]);
  });

  it("lists the first side's dividers before the second side's", () => {
    const first = makeSplit(leaf("a"), leaf("b"), "vertical", 0.5);
    const second = makeSplit(leaf("c"), leaf("d"), "vertical", 0.5);
    const root = makeSplit(first, second, "horizontal", 0.4);
    expect(layoutTree(root).dividers.map((divider) => divider.splitId)).toEqual([root.splitId, first.splitId, second.splitId]);
  });
});

describe("dividers", () => {
  const horizontal: DividerBox = { splitId: "s", direction: "horizontal", ratio: 0.25, rect: { left: 20, top: 10, width: 40, height: 80 } };
  const vertical: DividerBox = { ...horizontal, direction: "vertical" };

  it("centres a 4-pixel bar on the split line across the split", () => {
    expect(dividerStyle(horizontal)).toEqual({ left: "calc(30% - 2px)", top: "10%", width: "4px", height: "80%" });
    expect(dividerStyle(vertical)).toEqual({ left: "20%", top: "calc(30% - 2px)", width: "40%", height: "4px" });
  });

  const layer = { left: 100, top: 50, width: 1000, height: 500 };
  it.each([
    // The split starts at 100 + 20 % of 1000 = 300 pixels and is 400 wide.
    [horizontal, { x: 400, y: 0 }, 0.25],
    [horizontal, { x: 700, y: 0 }, 1],
    // Vertically it starts at 50 + 10 % of 500 = 100 pixels and is 400 high.
    [vertical, { x: 0, y: 300 }, 0.5],
  ])("turns a pointer position into the ratio of the split", (divider, pointer, expected) => {
    expect(ratioFromPointer(divider, layer, pointer)).toBeCloseTo(expected);
  });

  it("gives no ratio for a split without extent", () => {
    expect(ratioFromPointer(horizontal, { ...layer, width: 0 }, { x: 10, y: 10 })).toBeNull();
  });
});
