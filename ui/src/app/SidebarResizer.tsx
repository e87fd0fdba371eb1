// The separator between the sidebar and the workspace. Dragging changes the width live and stores
// it on release; the arrow keys (12 px, 40 with Shift), Home and End change and store it at once.

import { useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { useDictionary } from "../stores/useDictionary";
import {
  clampSidebarWidth,
  SIDEBAR_KEY_STEP,
  SIDEBAR_KEY_STEP_LARGE,
  sidebarValueText,
  type SidebarBounds,
} from "./sidebarLayout";

export const SIDEBAR_ELEMENT_ID = "tarnwick-asset-sidebar";

export interface SidebarResizerProps {
  bounds: SidebarBounds;
  rowWidth: number;
  /** A new width; `persist` asks for the resulting ratio to be stored. */
  onResize(width: number, persist: boolean): void;
}

export function SidebarResizer({ bounds, rowWidth, onResize }: SidebarResizerProps) {
  const t = useDictionary();
  const drag = useRef<{ pointerId: number; startX: number; startWidth: number; width: number } | null>(null);
  const [dragging, setDragging] = useState(false);

  function widthAt(clientX: number): number {
    const current = drag.current!;
    return clampSidebarWidth(current.startWidth + (clientX - current.startX), bounds);
  }

  function onPointerDown(event: PointerEvent<HTMLDivElement>) {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = { pointerId: event.pointerId, startX: event.clientX, startWidth: bounds.width, width: bounds.width };
    setDragging(true);
  }

  function onPointerMove(event: PointerEvent<HTMLDivElement>) {
    if (!drag.current || drag.current.pointerId !== event.pointerId) return;
    drag.current.width = widthAt(event.clientX);
    onResize(drag.current.width, false);
  }

  function onPointerUp(event: PointerEvent<HTMLDivElement>) {
    if (!drag.current || drag.current.pointerId !== event.pointerId) return;
    const width = widthAt(event.clientX);
    drag.current = null;
    setDragging(false);
    event.currentTarget.releasePointerCapture?.(event.pointerId);
    onResize(width, true);
  }

  function onLostPointerCapture() {
    // Capture can end without a release (the window lost the pointer); keep what was reached.
    if (!drag.current) return;
    const width = drag.current.width;
    drag.current = null;
    setDragging(false);
    onResize(width, true);
  }

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    const step = event.shiftKey ? SIDEBAR_KEY_STEP_LARGE : SIDEBAR_KEY_STEP;
    let width: number;
    switch (event.key) {
      case "ArrowLeft":
        width = bounds.width - step;
        break;
      case "ArrowRight":
        width = bounds.width + step;
        break;
      case "Home":
        width = bounds.min;
        break;
      case "End":
        width = bounds.max;
        break;
      default:
        return;
    }
    event.preventDefault();
    onResize(clampSidebarWidth(width, bounds), true);
  }

  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={t.workspaceUI.sidebarResize}
      aria-controls={SIDEBAR_ELEMENT_ID}
      aria-valuenow={bounds.width}
      aria-valuemin={bounds.min}
      aria-valuemax={bounds.max}
      aria-valuetext={sidebarValueText(bounds.width, rowWidth)}
      tabIndex={0}
      className="kx-resizer"
      data-dragging={dragging ? "true" : undefined}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onLostPointerCapture={onLostPointerCapture}
      onKeyDown={onKeyDown}
      data-testid="sidebar-resizer"
    />
  );
}
