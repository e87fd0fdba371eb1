// Dragging a host row onto a folder: a press records the host; window-level moves decide when it
// becomes a drag and what lies under the pointer; the release hands the target to `onDrop` when
// it differs from the host's folder.

import { useEffect, useRef, useState, type PointerEvent } from "react";
import type { HostEntry } from "../bridge";
import { ROOT_DROP } from "./sidebarRows";

/** A press that moves less than this is a click. */
export const DRAG_THRESHOLD_PX = 6;
const CLICK_AFTER_DRAG_IGNORED_MS = 50;

export interface DragState {
  host: HostEntry;
  startX: number;
  startY: number;
  x: number;
  y: number;
  active: boolean;
  target: string | null;
}

function dropTargetAt(x: number, y: number): string | null {
  const element = document.elementFromPoint(x, y);
  const marked = element instanceof Element ? element.closest<HTMLElement>("[data-folder-drop]") : null;
  return marked?.dataset.folderDrop ?? null;
}

/**
 * `ignoreClicksUntil` holds the time before which clicks in the list are ignored: a drag's release
 * sets it, and the list's own double-click guard shares it.
 */
export function useHostDrag(onDrop: (host: HostEntry, folderId: string | null) => void) {
  const [drag, setDrag] = useState<DragState | null>(null);
  const ignoreClicksUntil = useRef(0);
  const dragRef = useRef<DragState | null>(null);
  dragRef.current = drag;
  const dropRef = useRef(onDrop);
  dropRef.current = onDrop;
  const dragging = drag !== null;

  useEffect(() => {
    if (!dragging) return;
    function onMove(event: globalThis.PointerEvent) {
      const current = dragRef.current;
      if (!current) return;
      const active = current.active || Math.hypot(event.clientX - current.startX, event.clientY - current.startY) >= DRAG_THRESHOLD_PX;
      setDrag({ ...current, x: event.clientX, y: event.clientY, active, target: active ? dropTargetAt(event.clientX, event.clientY) : null });
    }
    function onEnd(event: globalThis.PointerEvent) {
      const current = dragRef.current;
      setDrag(null);
      if (!current || !current.active) return;
      ignoreClicksUntil.current = performance.now() + CLICK_AFTER_DRAG_IGNORED_MS;
      const target = event.type === "pointerup" ? dropTargetAt(event.clientX, event.clientY) : null;
      if (target === null) return;
      const folderId = target === ROOT_DROP ? null : target;
      if (folderId !== current.host.folderId) dropRef.current(current.host, folderId);
    }
    // The listeners read the live state through the refs; they only need installing per drag.
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onEnd);
    window.addEventListener("pointercancel", onEnd);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onEnd);
      window.removeEventListener("pointercancel", onEnd);
    };
  }, [dragging]);

  function pressHost(host: HostEntry, event: PointerEvent<HTMLElement>) {
    if (event.button !== 0) return;
    setDrag({ host, startX: event.clientX, startY: event.clientY, x: event.clientX, y: event.clientY, active: false, target: null });
  }

  return { drag, pressHost, ignoreClicksUntil };
}
