// The tab record and the rules read from it: which tabs can be docked, which pane matches a tab's
// host, which file session a tab shows, and the broadcast target set. Pure functions over plain
// records, shared by the tab store and the layers that draw it.

import type { QuickConnectConfig, TmuxSession } from "../bridge";
import { leavesOf, type PaneLeaf, type PaneNode } from "./paneTree";

export type ViewMode = "terminal" | "split" | "files";
export type TabKind = "local" | "ssh" | "ftp";
export type FileConnStatus = "idle" | "connecting" | "connected" | "error";
export type BroadcastScope = "all-tabs" | "current-tab" | "custom";

export interface Tab {
  id: string;
  title: string;
  kind: TabKind;
  hostId?: string;
  quickConfig?: QuickConnectConfig;
  colorTag: string;
  viewMode: ViewMode;
  activePaneId?: string;
  splitTree?: PaneNode;
  /** The panes have been shown at least once; they stay mounted from then on. */
  terminalOpened?: boolean;
  /** Absent: the tab's own file session; else the id of one of its docked file tabs. */
  selectedFileTabId?: string;
  /** The pane whose SSH session the tab's file connection shares. */
  fileSshPaneId?: string;
  fileConnStatus: FileConnStatus;
  fileConnId?: string;
  fileConnAttemptId?: string;
  fileConnError?: string;
  initialRemoteDir?: string;
  currentRemoteDir?: string;
  /** Only on docked file tabs: the tab that owns it. */
  ownerTabId?: string;
  /** The saved workspace this tab was opened from; saving the tab again replaces that entry. */
  projectWorkspaceId?: string;
}

export const LOCAL_TAB_TITLE = "Local Shell";

export const TAB_COLORS = Object.freeze({
  local: "#a1a1aa",
  quickFtp: "#fbbf24",
  quickSsh: "#38bdf8",
  folder: "#a78bfa",
});

/** The dot colour drawn for a tab that carries none. */
export const FALLBACK_TAB_COLOR = "#38bdf8";

/** "user@host", with ":port" when the port is not 22. */
export function hostSubtitle(username: string, host: string, port: number): string {
  return port === 22 ? `${username}@${host}` : `${username}@${host}:${port}`;
}

/** The tab has a tree and is not in "files" view. */
export function tabShowsPanes(tab: Tab | null | undefined): tab is Tab & { splitTree: PaneNode } {
  return !!tab && tab.splitTree !== undefined && tab.viewMode !== "files";
}

/** An SSH tab showing panes whose every pane is an SSH pane with a session. */
export function isDockable(tab: Tab | null | undefined): boolean {
  if (!tab || tab.kind !== "ssh" || tab.viewMode === "files" || !tab.splitTree) return false;
  return leavesOf(tab.splitTree).every((leaf) => leaf.protocol === "ssh" && leaf.sessionId !== null);
}

/**
 * The leaf belongs to the tab's host: an SSH tab and SSH leaf with the same saved host, or, for a
 * tab without a saved host, the very same quick configuration record.
 */
export function leafMatchesTabHost(tab: Tab, leaf: PaneLeaf): boolean {
  if (tab.kind !== "ssh" || leaf.protocol !== "ssh") return false;
  if (tab.hostId !== undefined) return leaf.hostId === tab.hostId;
  return tab.quickConfig !== undefined && leaf.quickConfig === tab.quickConfig;
}

/** The first leaf with a session that matches the tab's host. */
export function matchingSessionPane(tab: Tab, tree: PaneNode | undefined = tab.splitTree): PaneLeaf | null {
  return leavesOf(tree).find((leaf) => leaf.sessionId !== null && leafMatchesTabHost(tab, leaf)) ?? null;
}

/** Which file session the tab's file browser shows: none for local tabs and "terminal" view. */
export function shownFileTabId(tab: Tab): string | null {
  if (tab.kind === "local" || tab.viewMode === "terminal") return null;
  return tab.selectedFileTabId ?? tab.id;
}

export interface PaneEntry {
  tabId: string;
  tabTitle: string;
  paneId: string;
  sessionId: string | null;
  title: string;
  subtitle?: string;
  protocol: "local" | "ssh";
}

/** Every pane of every tab with a tree, tabs in strip order, leaves in tree order. */
export function listPanes(tabs: readonly Tab[]): PaneEntry[] {
  return tabs.flatMap((tab) =>
    leavesOf(tab.splitTree).map((leaf) => ({
      tabId: tab.id,
      tabTitle: tab.title,
      paneId: leaf.paneId,
      sessionId: leaf.sessionId,
      title: leaf.title,
      subtitle: leaf.subtitle,
      protocol: leaf.protocol,
    })),
  );
}

export interface BroadcastState {
  tabs: readonly Tab[];
  activeTabId: string | null;
  broadcastScope: BroadcastScope;
  broadcastSelectedPaneIds: readonly string[] | null;
}

/** The panes that broadcast input goes to, panes without a session included. */
export function broadcastTargets(state: BroadcastState): PaneEntry[] {
  const panes = listPanes(state.tabs);
  switch (state.broadcastScope) {
    case "all-tabs":
      return panes;
    case "current-tab":
      return panes.filter((pane) => pane.tabId === state.activeTabId);
    case "custom": {
      const selected = new Set(state.broadcastSelectedPaneIds ?? []);
      return panes.filter((pane) => selected.has(pane.paneId));
    }
  }
}

/** The distinct sessions of the targets, in target order. */
export function broadcastTargetSessions(targets: readonly PaneEntry[]): string[] {
  const sessions: string[] = [];
  for (const pane of targets) {
    if (pane.sessionId !== null && !sessions.includes(pane.sessionId)) sessions.push(pane.sessionId);
  }
  return sessions;
}

const UNSAFE_LABEL_CHARACTERS = /[\u0000-\u001f\u007f-\u009f\u2028-\u202e\u2066-\u2069]/g;
const TMUX_LABEL_MAX = 120;

/** A tmux session's name made safe to show: controls blanked, trimmed, cut; its id when empty. */
export function tmuxSessionLabel(session: TmuxSession): string {
  const label = [...session.name.replace(UNSAFE_LABEL_CHARACTERS, " ").trim()].slice(0, TMUX_LABEL_MAX).join("");
  return label === "" ? session.id : label;
}
