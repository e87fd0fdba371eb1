// The split tree of a tab's terminal panes and the helpers that build and rearrange it. A tree is
// either one leaf (a pane) or a split of two subtrees at a ratio. Every helper is pure: it returns
// a new tree and leaves its input untouched.

import type { QuickConnectConfig } from "../bridge";

export type SplitDirection = "horizontal" | "vertical";

export interface TmuxAttachment {
  sourceSessionId: string;
  tmuxId: string;
}

export interface PaneLeaf {
  kind: "leaf";
  paneId: string;
  sessionId: string | null;
  title: string;
  subtitle?: string;
  protocol: "local" | "ssh";
  hostId?: string;
  /** Compared by identity, never by value: a quick-connect tab owns its one record. */
  quickConfig?: QuickConnectConfig;
  tmuxAttachment?: TmuxAttachment;
}

export interface PaneSplit {
  kind: "split";
  splitId: string;
  /** "horizontal": first on the left; "vertical": first above. */
  direction: SplitDirection;
  /** The share of `first` along the direction. */
  ratio: number;
  first: PaneNode;
  second: PaneNode;
}

export type PaneNode = PaneLeaf | PaneSplit;

export type LayoutPreset = "grid" | "columns" | "rows" | "mainLeft" | "mainTop";

export const LAYOUT_PRESETS: readonly LayoutPreset[] = ["grid", "columns", "rows", "mainLeft", "mainTop"];

export const MIN_SPLIT_RATIO = 0.15;
export const MAX_SPLIT_RATIO = 0.85;
/** The share a main pane takes in the "mainLeft" and "mainTop" presets. */
export const MAIN_PANE_RATIO = 0.62;

export function newId(): string {
  return crypto.randomUUID();
}

export function clampSplitRatio(ratio: number): number {
  if (!Number.isFinite(ratio)) return 0.5;
  return Math.min(MAX_SPLIT_RATIO, Math.max(MIN_SPLIT_RATIO, ratio));
}

export function otherDirection(direction: SplitDirection): SplitDirection {
  return direction === "horizontal" ? "vertical" : "horizontal";
}

export function makeSplit(first: PaneNode, second: PaneNode, direction: SplitDirection, ratio: number): PaneSplit {
  return { kind: "split", splitId: newId(), direction, ratio, first, second };
}

/** The leaves in order: depth-first, `first` before `second`. */
export function leavesOf(tree: PaneNode | undefined): PaneLeaf[] {
  if (!tree) return [];
  const result: PaneLeaf[] = [];
  const walk = (node: PaneNode) => {
    if (node.kind === "leaf") result.push(node);
    else {
      walk(node.first);
      walk(node.second);
    }
  };
  walk(tree);
  return result;
}

export function firstLeaf(tree: PaneNode): PaneLeaf {
  return tree.kind === "leaf" ? tree : firstLeaf(tree.first);
}

export function findLeaf(tree: PaneNode | undefined, paneId: string | undefined): PaneLeaf | null {
  if (!tree || paneId === undefined) return null;
  if (tree.kind === "leaf") return tree.paneId === paneId ? tree : null;
  return findLeaf(tree.first, paneId) ?? findLeaf(tree.second, paneId);
}

/** Replaces the leaf with this pane id by what `replace` returns; the same tree when absent. */
export function mapLeaf(tree: PaneNode, paneId: string, replace: (leaf: PaneLeaf) => PaneNode): PaneNode {
  if (tree.kind === "leaf") return tree.paneId === paneId ? replace(tree) : tree;
  const first = mapLeaf(tree.first, paneId, replace);
  const second = mapLeaf(tree.second, paneId, replace);
  return first === tree.first && second === tree.second ? tree : { ...tree, first, second };
}

/**
 * The leaf with that pane id becomes a split at ratio 0.5 of itself and the new node; the new node
 * goes second, or first when `before` is set.
 */
export function splitLeaf(
  tree: PaneNode,
  paneId: string,
  direction: SplitDirection,
  node: PaneNode,
  before = false,
): PaneNode {
  return mapLeaf(tree, paneId, (leaf) => (before ? makeSplit(node, leaf, direction, 0.5) : makeSplit(leaf, node, direction, 0.5)));
}

/**
 * Removes the leaf with that pane id: a split that loses one side is replaced by the other side,
 * and one that loses both disappears. Undefined when nothing is left.
 */
export function removeLeaf(tree: PaneNode, paneId: string): PaneNode | undefined {
  if (tree.kind === "leaf") return tree.paneId === paneId ? undefined : tree;
  const first = removeLeaf(tree.first, paneId);
  const second = removeLeaf(tree.second, paneId);
  if (!first && !second) return undefined;
  if (!first) return second;
  if (!second) return first;
  return first === tree.first && second === tree.second ? tree : { ...tree, first, second };
}

/** Sets one split's ratio, clamped to 0.15..0.85; the same tree when the split is absent. */
export function setSplitRatio(tree: PaneNode, splitId: string, ratio: number): PaneNode {
  if (tree.kind === "leaf") return tree;
  if (tree.splitId === splitId) return { ...tree, ratio: clampSplitRatio(ratio) };
  const first = setSplitRatio(tree.first, splitId, ratio);
  const second = setSplitRatio(tree.second, splitId, ratio);
  return first === tree.first && second === tree.second ? tree : { ...tree, first, second };
}

/**
 * One leaf is itself; otherwise the first ceil(n/2) leaves and the rest are each built the same way
 * and joined in `direction` at ratio ceil(n/2)/n. Children use the other direction when
 * alternating.
 */
export function buildBalancedTree(
  leaves: readonly PaneLeaf[],
  direction: SplitDirection = "horizontal",
  alternate = true,
): PaneNode {
  if (leaves.length === 0) throw new Error("A pane tree needs at least one pane");
  if (leaves.length === 1) return leaves[0]!;
  const head = Math.ceil(leaves.length / 2);
  const childDirection = alternate ? otherDirection(direction) : direction;
  return makeSplit(
    buildBalancedTree(leaves.slice(0, head), childDirection, alternate),
    buildBalancedTree(leaves.slice(head), childDirection, alternate),
    direction,
    head / leaves.length,
  );
}

/** Rebuilds a tree's leaves, in order, into one of the layout presets. A single leaf stays as it is. */
export function arrangeTree(tree: PaneNode, preset: LayoutPreset, activePaneId?: string): PaneNode {
  if (tree.kind === "leaf") return tree;
  const leaves = leavesOf(tree);
  switch (preset) {
    case "grid":
      return buildBalancedTree(leaves, "horizontal", true);
    case "columns":
      return buildBalancedTree(leaves, "horizontal", false);
    case "rows":
      return buildBalancedTree(leaves, "vertical", false);
    case "mainLeft":
    case "mainTop": {
      const main = leaves.find((leaf) => leaf.paneId === activePaneId) ?? leaves[0]!;
      const others = leaves.filter((leaf) => leaf !== main);
      const direction: SplitDirection = preset === "mainLeft" ? "horizontal" : "vertical";
      return makeSplit(main, buildBalancedTree(others, otherDirection(direction), false), direction, MAIN_PANE_RATIO);
    }
  }
}

/**
 * Swaps the pane with the leaf `offset` places away in leaf order, keeping the tree's shape and
 * ratios. The same tree when the pane or its partner does not exist.
 */
export function swapLeaves(tree: PaneNode, paneId: string, offset: number): PaneNode {
  const leaves = leavesOf(tree);
  const from = leaves.findIndex((leaf) => leaf.paneId === paneId);
  const to = from + offset;
  if (from === -1 || to < 0 || to >= leaves.length || to === from) return tree;
  const order = [...leaves];
  [order[from], order[to]] = [order[to]!, order[from]!];
  let index = 0;
  const rebuild = (node: PaneNode): PaneNode => {
    if (node.kind === "leaf") return order[index++]!;
    const first = rebuild(node.first);
    const second = rebuild(node.second);
    return { ...node, first, second };
  };
  return rebuild(tree);
}
