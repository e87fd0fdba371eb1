// Runs the workspace's keyboard shortcuts on the window. The tab and pane actions act on the tab
// store; the settings, the assistant and the command palette belong to the application root, which
// hands in their handlers (a key whose handler is absent is left alone).

import { useEffect, useLayoutEffect, useRef } from "react";
import { isMacPlatform } from "../lib/platform";
import { useTabStore, type TabStore } from "../stores/tabStore";
import { shortcutAction, type ShortcutAction } from "../models/shortcuts";
import { tabShowsPanes } from "../models/tabModel";

export interface ShortcutHandlers {
  /** True while a dialog is open that the shortcuts must not act under. */
  blocked?: boolean;
  openSettings?(): void;
  toggleAssistant?(): void;
  togglePalette?(): void;
}

/** Runs one shortcut; false when nothing handles it (the key then keeps its default action). */
export function runShortcut(action: ShortcutAction, store: TabStore, handlers: ShortcutHandlers): boolean {
  const active = store.activeTabId === null ? undefined : store.tabs.find((tab) => tab.id === store.activeTabId);
  switch (action) {
    case "settings":
      if (!handlers.openSettings) return false;
      handlers.openSettings();
      return true;
    case "assistant":
      if (!handlers.toggleAssistant) return false;
      handlers.toggleAssistant();
      return true;
    case "palette":
      if (!handlers.togglePalette) return false;
      handlers.togglePalette();
      return true;
    case "newLocalTab":
      store.openLocalTab();
      return true;
    case "broadcast":
      store.toggleBroadcast();
      return true;
    case "splitRight":
    case "splitDown":
      if (active && active.viewMode !== "files" && active.activePaneId) {
        store.splitPane(active.id, active.activePaneId, action === "splitRight" ? "horizontal" : "vertical");
      }
      return true;
    case "close":
      if (active && tabShowsPanes(active) && active.activePaneId) store.closePane(active.id, active.activePaneId);
      else if (active) store.closeTab(active.id);
      return true;
  }
}

/** Whether a shortcut has something to run with these handlers. */
export function shortcutHandled(action: ShortcutAction, handlers: ShortcutHandlers): boolean {
  switch (action) {
    case "settings":
      return handlers.openSettings !== undefined;
    case "assistant":
      return handlers.toggleAssistant !== undefined;
    case "palette":
      return handlers.togglePalette !== undefined;
    default:
      return true;
  }
}

// The handlers of the mounted workspace, so that a terminal can leave exactly those keys alone.
let installedHandlers: ShortcutHandlers | null = null;

/**
 * True when the workspace acts on this key press; terminals then do not type it into their
 * session. Keys the workspace does not handle (Ctrl+J without an assistant, say) stay terminal keys.
 */
export function workspaceHandlesKey(event: KeyboardEvent): boolean {
  const action = shortcutAction(event, isMacPlatform());
  return action !== null && installedHandlers !== null && shortcutHandled(action, installedHandlers);
}

export function useWorkspaceShortcuts(handlers: ShortcutHandlers): void {
  const handlersRef = useRef(handlers);
  useLayoutEffect(() => {
    handlersRef.current = handlers;
    installedHandlers = handlers;
  });

  useEffect(() => {
    const mac = isMacPlatform();
    function onKeyDown(event: KeyboardEvent) {
      const action = shortcutAction(event, mac);
      if (action === null || handlersRef.current.blocked) return;
      if (runShortcut(action, useTabStore.getState(), handlersRef.current)) event.preventDefault();
    }
    installedHandlers = handlersRef.current;
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      installedHandlers = null;
    };
  }, []);
}
