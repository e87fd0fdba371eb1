// The global tab store: the open tabs in strip order, the file sessions docked into other tabs,
// the active tab, the panes' split trees, the share of the width the panes take beside the file
// browser, the broadcast state, and the terminal palette and font size. Every operation on tabs
// and panes is an action here; the tree math lives in tabs/paneTree and the rules read from a tab
// in tabs/tabModel. The store is not persisted: a restart opens no tab.

import { create } from "zustand";
import { backendApi, type HostEntry, type QuickConnectConfig, type TmuxSession } from "../bridge";
import { startFileConnection } from "../tabs/fileConnections";
import {
  arrangeTree,
  buildBalancedTree,
  findLeaf,
  firstLeaf,
  leavesOf,
  makeSplit,
  mapLeaf,
  newId,
  removeLeaf,
  setSplitRatio,
  splitLeaf,
  swapLeaves,
  type LayoutPreset,
  type PaneLeaf,
  type SplitDirection,
} from "../tabs/paneTree";
import {
  broadcastTargets,
  hostSubtitle,
  isDockable,
  LOCAL_TAB_TITLE,
  leafMatchesTabHost,
  matchingSessionPane,
  shownFileTabId,
  TAB_COLORS,
  tmuxSessionLabel,
  type BroadcastScope,
  type Tab,
  type ViewMode,
} from "../tabs/tabModel";
import { usePreferenceStore } from "./preferenceStore";
import { createTerminalAppearanceSlice, type TerminalAppearanceSlice } from "./terminalAppearanceSlice";

export type { PaneLeaf, PaneNode, PaneSplit, SplitDirection, LayoutPreset, TmuxAttachment } from "../tabs/paneTree";
export type { Tab, TabKind, ViewMode, FileConnStatus, BroadcastScope } from "../tabs/tabModel";
export { hostSubtitle } from "../tabs/tabModel";

export type DockSide = "left" | "right" | "top" | "bottom";

export const QUICK_SSH_TAB_COLOR = TAB_COLORS.quickSsh;

/** Repeated opens of the same host and view within this window count as one. */
export const OPEN_HOST_DEBOUNCE_MS = 350;
/** A local shell asked for again within this window is not opened twice. */
export const OPEN_LOCAL_DEBOUNCE_MS = 320;

export const DEFAULT_SFTP_SPLIT_RATIO = 0.56;
export const MIN_SFTP_SPLIT_RATIO = 0.28;
export const MAX_SFTP_SPLIT_RATIO = 0.75;

/** The backend calls the store makes while closing panes and tabs. */
export interface TabStoreBackend {
  closeSession(sessionId: string): Promise<unknown>;
  disconnectRemoteFiles(connId: string): Promise<unknown>;
  cancelSshAttempt(id: string): Promise<unknown>;
}

export interface BroadcastSlice {
  broadcastEnabled: boolean;
  broadcastScope: BroadcastScope;
  broadcastSelectedPaneIds: string[] | null;
  composeBarOpen: boolean;
  setBroadcastEnabled(enabled: boolean): void;
  toggleBroadcast(): void;
  setBroadcastScope(scope: BroadcastScope): void;
  toggleBroadcastPaneSelection(paneId: string): void;
  selectBroadcastPanes(paneIds: readonly string[]): void;
  setComposeBarOpen(open: boolean): void;
}

export interface TabStore extends TerminalAppearanceSlice, BroadcastSlice {
  tabs: Tab[];
  dockedFileTabs: Tab[];
  activeTabId: string | null;
  sftpSplitRatio: number;

  openLocalTab(): void;
  openHostTab(host: HostEntry, view?: ViewMode): void;
  openQuickConnectTab(config: QuickConnectConfig): void;
  openFolderClusterTab(folderName: string, hosts: readonly HostEntry[], sync?: boolean): void;
  splitActiveTabWithHost(host: HostEntry, direction?: SplitDirection): void;
  /** False, opening nothing, when no SSH pane holds the source session. */
  openTmuxTab(sourceSessionId: string, session: TmuxSession): boolean;
  /** Adds a tab built from a saved workspace. */
  openProjectWorkspace(tab: Tab): void;

  setActiveTab(id: string | null): void;
  setTabViewMode(tabId: string, view: ViewMode): void;
  setActiveFileTab(tabId: string, fileTabId: string): void;
  setTabRemoteDirectory(id: string, directory: string): void;
  /** Starts the file connection of a tab or docked file tab (the connection flow decides if it is idle). */
  ensureFileConnection(fileTabId: string): void;

  setActivePane(tabId: string, paneId: string): void;
  setPaneSessionId(paneId: string, sessionId: string | null): void;
  splitPane(tabId: string, paneId: string, direction: SplitDirection): void;
  closePane(tabId: string, paneId: string): void;
  updateSplitRatio(tabId: string, splitId: string, ratio: number): void;
  applySplitLayout(tabId: string, preset: LayoutPreset): void;
  moveSplitPane(tabId: string, paneId: string, offset: -1 | 1): void;
  setSftpSplitRatio(ratio: number): void;

  closeTab(tabId: string): void;
  /** True when the source tab was docked into the target. */
  dockSshTab(sourceTabId: string, targetTabId: string, side: DockSide, paneId?: string): boolean;
}

export function clampSftpSplitRatio(ratio: number): number {
  if (!Number.isFinite(ratio)) return DEFAULT_SFTP_SPLIT_RATIO;
  return Math.min(MAX_SFTP_SPLIT_RATIO, Math.max(MIN_SFTP_SPLIT_RATIO, ratio));
}

function sshLeaf(host: HostEntry): PaneLeaf {
  return {
    kind: "leaf",
    paneId: newId(),
    sessionId: null,
    title: host.label,
    subtitle: hostSubtitle(host.username, host.host, host.port),
    protocol: "ssh",
    hostId: host.id,
  };
}

function defaultView(): ViewMode {
  return usePreferenceStore.getState().preferences.defaultView;
}

function ignoreFailure(call: () => Promise<unknown>): void {
  try {
    void call().catch(() => {});
  } catch {
    // A call that throws before it starts is ignored the same way.
  }
}

export function createTabStore(now: () => number = () => Date.now(), api: TabStoreBackend = backendApi) {
  let lastHostOpen: { key: string; at: number } | null = null;
  let lastLocalOpen: number | null = null;

  return create<TabStore>()((set, get) => {
    const findTab = (id: string) => get().tabs.find((tab) => tab.id === id);
    const findFileTab = (id: string) =>
      get().tabs.find((tab) => tab.id === id) ?? get().dockedFileTabs.find((tab) => tab.id === id);

    const replaceTab = (id: string, change: (tab: Tab) => Tab) =>
      set({ tabs: get().tabs.map((tab) => (tab.id === id ? change(tab) : tab)) });

    const appendTab = (tab: Tab) => set({ tabs: [...get().tabs, tab], activeTabId: tab.id });

    /** Starts the file connection that the tab shows, when there is one and it is idle. */
    const startShownIfIdle = (tabId: string) => {
      const tab = findTab(tabId);
      if (!tab) return;
      const fileTabId = shownFileTabId(tab);
      if (fileTabId === null) return;
      const fileTab = findFileTab(fileTabId);
      if (fileTab && fileTab.fileConnStatus === "idle") get().ensureFileConnection(fileTabId);
    };

    const closePaneSessions = (panes: readonly PaneLeaf[]) => {
      for (const pane of panes) {
        const sessionId = pane.sessionId;
        if (sessionId !== null) ignoreFailure(() => api.closeSession(sessionId));
      }
    };

    const withoutSelected = (paneIds: ReadonlySet<string>) => {
      const selected = get().broadcastSelectedPaneIds;
      return selected === null ? null : selected.filter((id) => !paneIds.has(id));
    };

    return {
      ...createTerminalAppearanceSlice(set, get),
      tabs: [],
      dockedFileTabs: [],
      activeTabId: null,
      sftpSplitRatio: DEFAULT_SFTP_SPLIT_RATIO,
      broadcastEnabled: false,
      broadcastScope: "all-tabs",
      broadcastSelectedPaneIds: null,
      composeBarOpen: false,

      // Opening

      openLocalTab() {
        const at = now();
        const previous = lastLocalOpen;
        lastLocalOpen = at;
        if (previous !== null && at - previous < OPEN_LOCAL_DEBOUNCE_MS) return;
        const leaf: PaneLeaf = { kind: "leaf", paneId: newId(), sessionId: null, title: LOCAL_TAB_TITLE, protocol: "local" };
        appendTab({
          id: newId(),
          title: LOCAL_TAB_TITLE,
          kind: "local",
          colorTag: TAB_COLORS.local,
          viewMode: "terminal",
          splitTree: leaf,
          activePaneId: leaf.paneId,
          fileConnStatus: "idle",
        });
      },

      openHostTab(host, view) {
        const key = `${host.id}\u0000${view ?? "default"}`;
        const at = now();
        if (lastHostOpen && lastHostOpen.key === key && at - lastHostOpen.at < OPEN_HOST_DEBOUNCE_MS) return;
        lastHostOpen = { key, at };

        const common = {
          id: newId(),
          title: host.label,
          hostId: host.id,
          colorTag: host.colorTag ?? TAB_COLORS.quickSsh,
          fileConnStatus: "idle" as const,
          ...(host.defaultRemoteDir ? { initialRemoteDir: host.defaultRemoteDir } : {}),
        };
        let tab: Tab;
        if (host.protocol === "ssh") {
          const leaf = sshLeaf(host);
          tab = { ...common, kind: "ssh", viewMode: view ?? defaultView(), splitTree: leaf, activePaneId: leaf.paneId };
        } else {
          tab = { ...common, kind: "ftp", viewMode: "files" };
        }
        appendTab(tab);
        if (tab.viewMode === "files") get().ensureFileConnection(tab.id);
      },

      openQuickConnectTab(config) {
        const subtitle = hostSubtitle(config.username, config.host, config.port);
        let tab: Tab;
        if (config.protocol === "ssh") {
          const leaf: PaneLeaf = {
            kind: "leaf",
            paneId: newId(),
            sessionId: null,
            title: config.host,
            subtitle,
            protocol: "ssh",
            quickConfig: config,
          };
          tab = {
            id: newId(),
            title: config.host,
            kind: "ssh",
            quickConfig: config,
            colorTag: TAB_COLORS.quickSsh,
            viewMode: defaultView(),
            splitTree: leaf,
            activePaneId: leaf.paneId,
            fileConnStatus: "idle",
          };
        } else {
          tab = {
            id: newId(),
            title: subtitle,
            kind: "ftp",
            quickConfig: config,
            colorTag: TAB_COLORS.quickFtp,
            viewMode: "files",
            fileConnStatus: "idle",
          };
        }
        appendTab(tab);
        if (tab.viewMode === "files") get().ensureFileConnection(tab.id);
      },

      openFolderClusterTab(folderName, hosts, sync = true) {
        const sshHosts = hosts.filter((host) => host.protocol === "ssh");
        if (sshHosts.length === 0) {
          for (const host of hosts) get().openHostTab(host, "files");
          return;
        }
        if (sshHosts.length === 1) {
          get().openHostTab(sshHosts[0]!, "terminal");
          return;
        }
        const leaves = sshHosts.map(sshLeaf);
        appendTab({
          id: newId(),
          title: `${folderName} (${sshHosts.length})`,
          kind: "ssh",
          hostId: sshHosts[0]!.id,
          colorTag: TAB_COLORS.folder,
          viewMode: "terminal",
          splitTree: buildBalancedTree(leaves),
          activePaneId: leaves[0]!.paneId,
          fileConnStatus: "idle",
        });
        if (sync) set({ broadcastEnabled: true, broadcastScope: "current-tab", composeBarOpen: true });
      },

      splitActiveTabWithHost(host, direction = "horizontal") {
        if (host.protocol !== "ssh") {
          get().openHostTab(host, "files");
          return;
        }
        const active = get().activeTabId === null ? undefined : findTab(get().activeTabId!);
        if (!active || !active.splitTree || active.viewMode === "files") {
          get().openHostTab(host, "terminal");
          return;
        }
        const anchor = findLeaf(active.splitTree, active.activePaneId) ?? firstLeaf(active.splitTree);
        const leaf = sshLeaf(host);
        replaceTab(active.id, (tab) => ({
          ...tab,
          splitTree: splitLeaf(tab.splitTree!, anchor.paneId, direction, leaf),
          activePaneId: leaf.paneId,
        }));
      },

      openTmuxTab(sourceSessionId, session) {
        for (const sourceTab of get().tabs) {
          const source = leavesOf(sourceTab.splitTree).find(
            (leaf) => leaf.protocol === "ssh" && leaf.sessionId === sourceSessionId,
          );
          if (!source) continue;
          const title = `tmux · ${tmuxSessionLabel(session)}`;
          const leaf: PaneLeaf = {
            kind: "leaf",
            paneId: newId(),
            sessionId: null,
            title,
            subtitle: source.subtitle ?? source.title,
            protocol: "ssh",
            ...(source.hostId !== undefined ? { hostId: source.hostId } : {}),
            ...(source.quickConfig !== undefined ? { quickConfig: source.quickConfig } : {}),
            tmuxAttachment: { sourceSessionId, tmuxId: session.id },
          };
          appendTab({
            id: newId(),
            title,
            kind: "ssh",
            ...(source.hostId !== undefined ? { hostId: source.hostId } : {}),
            ...(source.quickConfig !== undefined ? { quickConfig: source.quickConfig } : {}),
            colorTag: sourceTab.colorTag,
            viewMode: "terminal",
            splitTree: leaf,
            activePaneId: leaf.paneId,
            fileConnStatus: "idle",
          });
          return true;
        }
        return false;
      },

      openProjectWorkspace(workspaceTab) {
        const tab: Tab = workspaceTab.viewMode === "files" ? workspaceTab : { ...workspaceTab, terminalOpened: true };
        set({ tabs: [...get().tabs, tab], activeTabId: tab.id, broadcastEnabled: false, composeBarOpen: false });
        const ownHostPane = leavesOf(tab.splitTree).some((leaf) => tab.hostId !== undefined && leaf.hostId === tab.hostId);
        if (tab.viewMode === "files" || (tab.viewMode === "split" && !ownHostPane)) get().ensureFileConnection(tab.id);
      },

      // Switching and view

      setActiveTab(id) {
        if (id !== null && !findTab(id)) return;
        set({ activeTabId: id });
      },

      setTabViewMode(tabId, view) {
        const tab = findTab(tabId);
        if (!tab) return;
        if (view !== "files" && !tab.splitTree) return;
        const terminalOpened = tab.terminalOpened === true || tab.viewMode !== "files" || view !== "files";
        replaceTab(tabId, (current) => ({ ...current, viewMode: view, terminalOpened }));
        startShownIfIdle(tabId);
      },

      setActiveFileTab(tabId, fileTabId) {
        const tab = findTab(tabId);
        if (!tab || tab.kind !== "ssh") return;
        const own = fileTabId === tabId;
        const docked = get().dockedFileTabs.find((entry) => entry.id === fileTabId && entry.ownerTabId === tabId);
        if (!own && !docked) return;
        replaceTab(tabId, (current) => {
          const { selectedFileTabId: _previous, ...rest } = current;
          return own ? rest : { ...rest, selectedFileTabId: fileTabId };
        });
        const chosen = own ? findTab(tabId) : docked;
        if (tab.viewMode !== "terminal" && chosen && chosen.fileConnStatus === "idle") get().ensureFileConnection(fileTabId);
      },

      setTabRemoteDirectory(id, directory) {
        const update = (tab: Tab) => (tab.id === id && tab.currentRemoteDir !== directory ? { ...tab, currentRemoteDir: directory } : tab);
        const tabs = get().tabs.map(update);
        const dockedFileTabs = get().dockedFileTabs.map(update);
        if (tabs.some((tab, i) => tab !== get().tabs[i]) || dockedFileTabs.some((tab, i) => tab !== get().dockedFileTabs[i])) {
          set({ tabs, dockedFileTabs });
        }
      },

      ensureFileConnection(fileTabId) {
        if (!findFileTab(fileTabId)) return;
        startFileConnection(fileTabId);
      },

      // Panes

      setActivePane(tabId, paneId) {
        const tab = findTab(tabId);
        if (!tab || !findLeaf(tab.splitTree, paneId) || tab.activePaneId === paneId) return;
        replaceTab(tabId, (current) => ({ ...current, activePaneId: paneId }));
      },

      setPaneSessionId(paneId, sessionId) {
        const tab = get().tabs.find((entry) => findLeaf(entry.splitTree, paneId) !== null);
        if (!tab) return;
        const leaf = findLeaf(tab.splitTree, paneId)!;
        if (leaf.sessionId === sessionId) return;
        replaceTab(tab.id, (current) => ({
          ...current,
          splitTree: mapLeaf(current.splitTree!, paneId, (found) => ({ ...found, sessionId })),
        }));
        if (sessionId === null) return;

        const updated = findTab(tab.id)!;
        const fileTabId = shownFileTabId(updated);
        const fileTab = fileTabId === null ? undefined : findFileTab(fileTabId);
        if (!fileTab || fileTab.fileConnStatus !== "idle") return;
        const feeds =
          fileTab.fileSshPaneId !== undefined ? fileTab.fileSshPaneId === paneId : leafMatchesTabHost(fileTab, leaf);
        if (feeds) get().ensureFileConnection(fileTab.id);
      },

      splitPane(tabId, paneId, direction) {
        const tab = findTab(tabId);
        const leaf = findLeaf(tab?.splitTree, paneId);
        if (!tab || !leaf) return;
        const added: PaneLeaf = {
          kind: "leaf",
          paneId: newId(),
          sessionId: null,
          title: leaf.title,
          protocol: leaf.protocol,
          ...(leaf.subtitle !== undefined ? { subtitle: leaf.subtitle } : {}),
          ...(leaf.hostId !== undefined ? { hostId: leaf.hostId } : {}),
          ...(leaf.quickConfig !== undefined ? { quickConfig: leaf.quickConfig } : {}),
        };
        replaceTab(tabId, (current) => ({
          ...current,
          splitTree: splitLeaf(current.splitTree!, paneId, direction, added),
          activePaneId: added.paneId,
        }));
      },

      closePane(tabId, paneId) {
        const tab = findTab(tabId);
        const leaf = findLeaf(tab?.splitTree, paneId);
        if (!tab || !leaf) return;
        const rest = removeLeaf(tab.splitTree!, paneId);
        if (!rest) {
          get().closeTab(tabId);
          return;
        }
        set({
          tabs: get().tabs.map((current) =>
            current.id === tabId
              ? {
                  ...current,
                  splitTree: rest,
                  activePaneId: current.activePaneId === paneId ? firstLeaf(rest).paneId : current.activePaneId,
                }
              : current,
          ),
          broadcastSelectedPaneIds: withoutSelected(new Set([paneId])),
        });
        closePaneSessions([leaf]);
      },

      updateSplitRatio(tabId, splitId, ratio) {
        const tab = findTab(tabId);
        if (!tab?.splitTree) return;
        const tree = setSplitRatio(tab.splitTree, splitId, ratio);
        if (tree !== tab.splitTree) replaceTab(tabId, (current) => ({ ...current, splitTree: tree }));
      },

      applySplitLayout(tabId, preset) {
        const tab = findTab(tabId);
        if (tab?.splitTree?.kind !== "split") return;
        replaceTab(tabId, (current) => ({ ...current, splitTree: arrangeTree(current.splitTree!, preset, current.activePaneId) }));
      },

      moveSplitPane(tabId, paneId, offset) {
        const tab = findTab(tabId);
        if (tab?.splitTree?.kind !== "split") return;
        const tree = swapLeaves(tab.splitTree, paneId, offset);
        if (tree !== tab.splitTree) replaceTab(tabId, (current) => ({ ...current, splitTree: tree }));
      },

      setSftpSplitRatio(ratio) {
        set({ sftpSplitRatio: clampSftpSplitRatio(ratio) });
      },

      // Closing

      closeTab(tabId) {
        const state = get();
        const tab = state.tabs.find((entry) => entry.id === tabId);
        if (!tab) return;
        const panes = leavesOf(tab.splitTree);
        const docked = state.dockedFileTabs.filter((entry) => entry.ownerTabId === tabId);
        const tabs = state.tabs.filter((entry) => entry.id !== tabId);
        const activeTabId = state.activeTabId === tabId ? (tabs[tabs.length - 1]?.id ?? null) : state.activeTabId;
        const panesLeft = tabs.some((entry) => entry.splitTree !== undefined);
        set({
          tabs,
          dockedFileTabs: state.dockedFileTabs.filter((entry) => entry.ownerTabId !== tabId),
          activeTabId,
          broadcastSelectedPaneIds: withoutSelected(new Set(panes.map((pane) => pane.paneId))),
          ...(panesLeft ? {} : { broadcastEnabled: false, composeBarOpen: false }),
        });

        closePaneSessions(panes);
        for (const fileTab of [tab, ...docked]) {
          const connId = fileTab.fileConnId;
          const attemptId = fileTab.fileConnAttemptId;
          if (connId !== undefined) ignoreFailure(() => api.disconnectRemoteFiles(connId));
          if (attemptId !== undefined) ignoreFailure(() => api.cancelSshAttempt(attemptId));
        }
      },

      // Docking

      dockSshTab(sourceTabId, targetTabId, side, paneId) {
        if (sourceTabId === targetTabId) return false;
        const source = findTab(sourceTabId);
        const target = findTab(targetTabId);
        if (!source || !target || !isDockable(source) || !isDockable(target)) return false;
        const sourceTree = source.splitTree!;
        const targetTree = target.splitTree!;
        if (paneId !== undefined && !findLeaf(targetTree, paneId)) return false;

        const direction: SplitDirection = side === "left" || side === "right" ? "horizontal" : "vertical";
        const sourceFirst = side === "left" || side === "top";
        const tree =
          paneId !== undefined
            ? splitLeaf(targetTree, paneId, direction, sourceTree, sourceFirst)
            : sourceFirst
              ? makeSplit(sourceTree, targetTree, direction, 0.5)
              : makeSplit(targetTree, sourceTree, direction, 0.5);

        const showSourceFiles = source.viewMode === "split" && target.viewMode === "terminal";
        const merged: Tab = {
          ...target,
          splitTree: tree,
          activePaneId: source.activePaneId ?? firstLeaf(sourceTree).paneId,
          ...(showSourceFiles ? { viewMode: "split" as const, selectedFileTabId: source.id } : {}),
        };
        const targetFilePane = target.fileSshPaneId ?? matchingSessionPane(merged, tree)?.paneId;
        if (targetFilePane !== undefined) merged.fileSshPaneId = targetFilePane;

        const sourceFilePane = source.fileSshPaneId ?? matchingSessionPane(source)?.paneId;
        const {
          splitTree: _tree,
          activePaneId: _active,
          selectedFileTabId: _selected,
          fileSshPaneId: _filePane,
          ...sourceRest
        } = source;
        const dockedSource: Tab = {
          ...sourceRest,
          viewMode: "files",
          terminalOpened: false,
          ownerTabId: target.id,
          ...(sourceFilePane !== undefined ? { fileSshPaneId: sourceFilePane } : {}),
        };

        const state = get();
        set({
          tabs: state.tabs.filter((tab) => tab.id !== sourceTabId).map((tab) => (tab.id === targetTabId ? merged : tab)),
          dockedFileTabs: [
            ...state.dockedFileTabs.map((tab) => (tab.ownerTabId === sourceTabId ? { ...tab, ownerTabId: targetTabId } : tab)),
            dockedSource,
          ],
          activeTabId: targetTabId,
        });
        return true;
      },

      // Broadcast

      setBroadcastEnabled(enabled) {
        if (!enabled) {
          set({ broadcastEnabled: false });
          return;
        }
        if (!get().tabs.some((tab) => tab.splitTree !== undefined)) return;
        set({ broadcastEnabled: true, composeBarOpen: true });
      },

      toggleBroadcast() {
        get().setBroadcastEnabled(!get().broadcastEnabled);
      },

      setBroadcastScope(scope) {
        if (scope === "custom" && get().broadcastSelectedPaneIds === null) {
          const selected = broadcastTargets(get()).map((pane) => pane.paneId);
          set({ broadcastScope: scope, broadcastSelectedPaneIds: selected });
          return;
        }
        set({ broadcastScope: scope });
      },

      toggleBroadcastPaneSelection(paneId) {
        const current = broadcastTargets(get()).map((pane) => pane.paneId);
        const selected = current.includes(paneId) ? current.filter((id) => id !== paneId) : [...current, paneId];
        set({ broadcastScope: "custom", broadcastSelectedPaneIds: selected });
      },

      selectBroadcastPanes(paneIds) {
        set({ broadcastScope: "custom", broadcastSelectedPaneIds: [...paneIds] });
      },

      setComposeBarOpen(open) {
        set({ composeBarOpen: open });
      },
    };
  });
}

export const useTabStore = createTabStore();
