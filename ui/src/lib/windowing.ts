// Long lists drawn as a window over their items: which items a scrolled viewport shows, and a hook
// that follows a scroll container's position and size. A library of 100,000 hosts costs no more
// to draw than a screenful.

import { useEffect, useState, type RefObject } from "react";

/** Items drawn while the viewport's size is not known yet (first paint, tests without layout). */
export const UNMEASURED_ITEMS = 80;

export interface Viewport {
  /** Scrolled distance of the container. */
  top: number;
  /** Visible height; 0 while unmeasured. */
  height: number;
  /** Inner width of the container. */
  width: number;
}

/**
 * The half-open range [first, last) of equally tall items that a viewport shows, with `overscan`
 * more on each side. `offset` is where the items start inside the scrolled content.
 */
export function fixedRange(count: number, itemHeight: number, viewport: Viewport, overscan: number, offset = 0) {
  if (viewport.height <= 0) return { first: 0, last: Math.min(count, UNMEASURED_ITEMS) };
  const top = viewport.top - offset;
  const first = Math.max(0, Math.floor(top / itemHeight) - overscan);
  const last = Math.min(count, Math.max(0, Math.ceil((top + viewport.height) / itemHeight) + overscan));
  return { first: Math.min(first, last), last };
}

/**
 * The same for items of varying heights given by their sorted top edges (`tops`, with the end of
 * the last item as the final entry): the items overlapping [top - overscanPx, top + height + overscanPx].
 */
export function variableRange(tops: readonly number[], viewport: Viewport, overscanPx: number, offset = 0) {
  const count = tops.length - 1;
  if (viewport.height <= 0) return { first: 0, last: Math.min(count, UNMEASURED_ITEMS) };
  const from = viewport.top - offset - overscanPx;
  const to = viewport.top - offset + viewport.height + overscanPx;
  // The first item whose bottom edge lies below `from`.
  let low = 0;
  let high = count;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (tops[mid + 1] <= from) low = mid + 1;
    else high = mid;
  }
  let last = low;
  while (last < count && tops[last] < to) last++;
  return { first: low, last };
}

/**
 * How long a list waits after drawing new items before it draws those beyond the viewport: while
 * keys keep coming, each answer to a search draws the items in view alone.
 */
export const OVERSCAN_WAIT_MS = 250;

/**
 * The overscan to draw around the viewport: none for items just changed (a new answer to a search
 * is drawn, laid out and painted for the part in view only), `overscan` once the items have stayed
 * the same for OVERSCAN_WAIT_MS, and at once for the items first drawn.
 */
export function useQuietOverscan<T>(items: T, overscan: number): number {
  const [quiet, setQuiet] = useState(items);
  useEffect(() => {
    if (quiet === items) return;
    const handle = setTimeout(() => setQuiet(items), OVERSCAN_WAIT_MS);
    return () => clearTimeout(handle);
  }, [items, quiet]);
  return quiet === items ? overscan : 0;
}

/** Follows the scroll position and size of the element in `ref` (measured once it is mounted). */
export function useViewport(ref: RefObject<HTMLElement>): Viewport {
  const [viewport, setViewport] = useState<Viewport>({ top: 0, height: 0, width: 0 });
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => {
      const next = { top: element.scrollTop, height: element.clientHeight, width: element.clientWidth };
      setViewport((current) =>
        current.top === next.top && current.height === next.height && current.width === next.width ? current : next,
      );
    };
    measure();
    element.addEventListener("scroll", measure, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(element);
    return () => {
      element.removeEventListener("scroll", measure);
      observer?.disconnect();
    };
  }, [ref]);
  return viewport;
}
