// Finding where a dragged tab would dock: the element under the pointer that carries a tab id (a
// tab entry in the strip or a visible pane box), and for a pane box the side nearest the pointer.

import type { DockSide } from "../stores/tabStore";
import type { DockTarget } from "./dockStore";

/** Attributes that mark drop targets: tab entries carry the tab id, visible pane boxes both ids. */
export const DOCK_TAB_ATTRIBUTE = "data-dock-tab-id";
export const DOCK_PANE_ATTRIBUTE = "data-dock-pane-id";

/** A drag starts only after the pointer moved this far from the press. */
export const DRAG_START_DISTANCE_PX = 6;

export function dragStarted(start: { x: number; y: number }, point: { x: number; y: number }): boolean {
  return Math.hypot(point.x - start.x, point.y - start.y) >= DRAG_START_DISTANCE_PX;
}

/**
 * The side of a box nearest to a point given as fractions of the box's width and height. The
 * horizontal and vertical candidates are each the nearer edge; a tie goes to the horizontal one.
 */
export function nearestSide(x: number, y: number): DockSide {
  const horizontal: [DockSide, number] = x < 0.5 ? ["left", x] : ["right", 1 - x];
  const vertical: [DockSide, number] = y < 0.5 ? ["top", y] : ["bottom", 1 - y];
  return vertical[1] < horizontal[1] ? vertical[0] : horizontal[0];
}

/**
 * The docking target for the pointer at (x, y) over `element`, or null. `accepts` says whether a
 * tab may receive the dragged tab (another, dockable tab).
 */
export function dockTargetAt(
  element: Element | null,
  point: { x: number; y: number },
  accepts: (tabId: string) => boolean,
): DockTarget | null {
  const marked = element?.closest(`[${DOCK_TAB_ATTRIBUTE}]`);
  if (!marked) return null;
  const tabId = marked.getAttribute(DOCK_TAB_ATTRIBUTE);
  if (!tabId || !accepts(tabId)) return null;
  const paneId = marked.getAttribute(DOCK_PANE_ATTRIBUTE);
  if (paneId === null) return { tabId, side: "right" };
  const rect = marked.getBoundingClientRect();
  if (rect.width <= 0 || rect.height <= 0) return null;
  const side = nearestSide((point.x - rect.left) / rect.width, (point.y - rect.top) / rect.height);
  return { tabId, paneId, side };
}

/** The element under a point; the event's own target where the page cannot hit-test. */
export function elementAt(x: number, y: number, fallback: EventTarget | null): Element | null {
  const hit = typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, y) : null;
  if (hit) return hit;
  return fallback instanceof Element ? fallback : null;
}
