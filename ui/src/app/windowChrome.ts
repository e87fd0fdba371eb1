// Page-wide behaviour of the window: dragging it by the drawn title bar, the webview's own context
// menu, and following the system appearance.

import { useEffect, type MouseEvent } from "react";
import { appWindow } from "../bridge";
import { SYSTEM_LIGHT_QUERY, useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";

const NOT_DRAGGABLE = "button, input, select, textarea, a, [data-no-drag]";

/**
 * A primary press on an empty part of the title bar (or tab strip) drags the window; the second
 * press of a double click toggles maximise instead. Failures are ignored.
 */
export function onWindowDragMouseDown(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (target?.closest(NOT_DRAGGABLE)) return;
  if (event.detail === 2) void appWindow.toggleMaximize().catch(() => {});
  else void appWindow.startDragging().catch(() => {});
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
