// Where panes and dividers go. A tree is laid out in a rectangle given in percent of the pane
// layer: a leaf takes the whole rectangle, a split cuts it at its ratio along its direction.

import type { PaneLeaf, PaneNode, SplitDirection } from "../models/paneTree";

export interface PercentRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface PaneBox {
  leaf: PaneLeaf;
  rect: PercentRect;
}

export interface DividerBox {
  splitId: string;
  direction: SplitDirection;
  ratio: number;
  /** The split's whole rectangle. */
  rect: PercentRect;
}

export interface TreeLayout {
  panes: PaneBox[];
  /** Each split's divider, followed by the dividers of its first and then its second side. */
  dividers: DividerBox[];
}

export const FULL_RECT: PercentRect = Object.freeze({ left: 0, top: 0, width: 100, height: 100 });

export function layoutTree(tree: PaneNode, rect: PercentRect = FULL_RECT): TreeLayout {
  const panes: PaneBox[] = [];
  const dividers: DividerBox[] = [];
  const walk = (node: PaneNode, box: PercentRect) => {
    if (node.kind === "leaf") {
      panes.push({ leaf: node, rect: box });
      return;
    }
    dividers.push({ splitId: node.splitId, direction: node.direction, ratio: node.ratio, rect: box });
    if (node.direction === "horizontal") {
      const firstWidth = box.width * node.ratio;
      walk(node.first, { ...box, width: firstWidth });
      walk(node.second, { ...box, left: box.left + firstWidth, width: box.width - firstWidth });
    } else {
      const firstHeight = box.height * node.ratio;
      walk(node.first, { ...box, height: firstHeight });
      walk(node.second, { ...box, top: box.top + firstHeight, height: box.height - firstHeight });
    }
  };
  walk(tree, rect);
  return { panes, dividers };
}

export const DIVIDER_THICKNESS_PX = 4;

export interface CssBox {
  left: string;
  top: string;
  width: string;
  height: string;
}

export function rectStyle(rect: PercentRect): CssBox {
  return { left: `${rect.left}%`, top: `${rect.top}%`, width: `${rect.width}%`, height: `${rect.height}%` };
}

/**
 * A divider's bar: 4 pixels thick, centred on the split line (the split's start plus its extent
 * times the ratio, minus 2 pixels), spanning the split's rectangle the other way.
 */
export function dividerStyle(divider: DividerBox): CssBox {
  const { rect, ratio } = divider;
  const half = DIVIDER_THICKNESS_PX / 2;
  if (divider.direction === "horizontal") {
    return {
      left: `calc(${rect.left + rect.width * ratio}% - ${half}px)`,
      top: `${rect.top}%`,
      width: `${DIVIDER_THICKNESS_PX}px`,
      height: `${rect.height}%`,
    };
  }
  return {
    left: `${rect.left}%`,
    top: `calc(${rect.top + rect.height * ratio}% - ${half}px)`,
    width: `${rect.width}%`,
    height: `${DIVIDER_THICKNESS_PX}px`,
  };
}

/**
 * The ratio a pointer sets on a divider: its offset from the split's start divided by the split's
 * extent, both in pixels of the layer. Null when the split has no extent.
 */
export function ratioFromPointer(
  divider: DividerBox,
  layer: { left: number; top: number; width: number; height: number },
  pointer: { x: number; y: number },
): number | null {
  if (divider.direction === "horizontal") {
    const start = layer.left + (layer.width * divider.rect.left) / 100;
    const extent = (layer.width * divider.rect.width) / 100;
    return extent > 0 ? (pointer.x - start) / extent : null;
  }
  const start = layer.top + (layer.height * divider.rect.top) / 100;
  const extent = (layer.height * divider.rect.height) / 100;
  return extent > 0 ? (pointer.y - start) / extent : null;
}
