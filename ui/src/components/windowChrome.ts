// Page-wide behaviour of the window: dragging it by the drawn title bar, the webview's own context
// menu, and following the system appearance.

import { useEffect, type MouseEvent } from "react";
import { appWindow } from "../bridge";
import { SYSTEM_LIGHT_QUERY, useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";

const NOT_DRAGGABLE = "button, input, select, textarea, a, [data-no-drag]";

/**
 * How far (in CSS pixels) the pointer must travel with the button held before a press on the title
 * bar or tab strip becomes a window move. A move started on the press itself outlives a plain
 * click: without a window manager the window then follows the pointer until the next click.
 */
export const WINDOW_DRAG_THRESHOLD = 6;

let endPendingDrag: (() => void) | null = null;

/**
 * A primary press on an empty part of the title bar (or tab strip) drags the window once the
 * pointer has moved past the threshold with the button still held; the second press of a double
 * click toggles maximise instead. Failures are ignored.
 */
export function onWindowDragMouseDown(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (target?.closest(NOT_DRAGGABLE)) return;
  endPendingDrag?.();
  if (event.detail === 2) {
    void appWindow.toggleMaximize().catch(() => {});
    return;
  }
  const startX = event.clientX;
  const startY = event.clientY;
  const end = () => {
    window.removeEventListener("mousemove", move, true);
    window.removeEventListener("mouseup", end, true);
    window.removeEventListener("blur", end);
    if (endPendingDrag === end) endPendingDrag = null;
  };
  function move(moved: globalThis.MouseEvent) {
    if ((moved.buttons & 1) === 0) return end();
    if (Math.hypot(moved.clientX - startX, moved.clientY - startY) < WINDOW_DRAG_THRESHOLD) return;
    end();
    void appWindow.startDragging().catch(() => {});
  }
  window.addEventListener("mousemove", move, true);
  window.addEventListener("mouseup", end, true);
  window.addEventListener("blur", end);
  endPendingDrag = end;
}

const KEEPS_CONTEXT_MENU = "input, textarea, [contenteditable=''], [contenteditable='true'], .xterm, [data-terminal-pane]";

/** Whether a right-click on this element keeps its default behaviour. */
export function keepsNativeContextMenu(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(KEEPS_CONTEXT_MENU) !== null;
}

/** Suppresses the webview's own context menu except in text fields and terminal panes. */
export function useContextMenuGuard(): void {
  useEffect(() => {
    function onContextMenu(event: globalThis.MouseEvent) {
      if (!keepsNativeContextMenu(event.target)) event.preventDefault();
    }
    document.addEventListener("contextmenu", onContextMenu);
    return () => document.removeEventListener("contextmenu", onContextMenu);
  }, []);
}

/**
 * Re-reads the system appearance whenever it changes; when that changes the theme in use, the
 * terminal palette follows the new mode.
 */
export function useSystemThemeFollow(): void {
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(SYSTEM_LIGHT_QUERY);
    function onChange() {
      const before = useLocaleThemeStore.getState().resolvedTheme;
      useLocaleThemeStore.getState().refreshSystemTheme();
      const after = useLocaleThemeStore.getState().resolvedTheme;
      if (after !== before) useTabStore.getState().syncTerminalThemeWithApp(after);
    }
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);
}

/**
 * Has the shell draw its native widgets (a page's dropdowns, the file choosers) in the theme the
 * interface shows, now and whenever that changes. Failures are ignored: the widgets then keep the
 * system's look.
 */
export function useNativeThemeFollow(): void {
  useEffect(() => {
    const apply = (theme: "dark" | "light") => void appWindow.setTheme(theme).catch(() => {});
    apply(useLocaleThemeStore.getState().resolvedTheme);
    return useLocaleThemeStore.subscribe((state, previous) => {
      if (state.resolvedTheme !== previous.resolvedTheme) apply(state.resolvedTheme);
    });
  }, []);
}
