// What a terminal pane reads of the stores at the moment it acts: whether it is the pane the user
// looks at, whether a pane or a tmux pane's source session still exists, the appearance to create
// its terminal with, and the texts its connection writes.

import type { LocaleDictionary } from "../i18n/dictionary";
import { usePreferenceStore } from "../stores/preferenceStore";
import { useTabStore } from "../stores/tabStore";
import { useWorkspaceAppearanceStore } from "../stores/workspaceAppearanceStore";
import { leavesOf } from "../models/paneTree";
import type { ConnectionTexts } from "./paneConnection";
import type { AppearanceInputs } from "./terminalOptions";

export function connectionTexts(t: LocaleDictionary): ConnectionTexts {
  return {
    connecting: t.terminal.connecting,
    sessionClosed: t.terminal.sessionClosed,
    connectionError: t.terminal.connectionError,
    tmuxUnavailable: t.tmuxSessions.unavailable,
    tmuxAttachFailed: t.tmuxSessions.attachFailed,
    tmuxSourceClosed: t.tmuxSessions.sourceClosed,
    tmuxTerminalClosed: t.tmuxSessions.terminalClosed,
  };
}

/** The pane is the active pane of the active tab, and that tab shows its panes. */
export function paneIsVisibleAndActive(tabId: string, paneId: string): boolean {
  const state = useTabStore.getState();
  const tab = state.tabs.find((entry) => entry.id === state.activeTabId);
  return tab !== undefined && tab.id === tabId && tab.viewMode !== "files" && tab.activePaneId === paneId;
}

export function paneExists(paneId: string): boolean {
  return useTabStore.getState().tabs.some((tab) => leavesOf(tab.splitTree).some((leaf) => leaf.paneId === paneId));
}

export function sshSessionOpen(sessionId: string): boolean {
  return useTabStore
    .getState()
    .tabs.some((tab) => leavesOf(tab.splitTree).some((leaf) => leaf.protocol === "ssh" && leaf.sessionId === sessionId));
}

export function currentAppearance(): AppearanceInputs {
  const wallpaper = useWorkspaceAppearanceStore.getState().wallpaper;
  const tabs = useTabStore.getState();
  return {
    preferences: usePreferenceStore.getState().preferences,
    paletteId: tabs.terminalTheme,
    fontSize: tabs.fontSize,
    wallpaperStrength: wallpaper ? wallpaper.strength : null,
  };
}
