// The observed width of an element; before the first observation the window's inner width, or
// 1280 when that is unknown.

import { useLayoutEffect, useState, type RefObject } from "react";
import { FALLBACK_ROW_WIDTH } from "./sidebarLayout";

function initialWidth(): number {
  return typeof window !== "undefined" && window.innerWidth > 0 ? window.innerWidth : FALLBACK_ROW_WIDTH;
}

export function useObservedWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(initialWidth);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      const observed = entries[entries.length - 1]?.contentRect.width;
      if (observed !== undefined && observed > 0) setWidth(observed);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}
