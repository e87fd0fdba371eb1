// The tab store's tabs in strip order and the active tab: opening tabs of every kind, switching
// between them and closing them with everything they hold (sessions, file connections, the file
// tabs docked into them).

import { buildBalancedTree, leavesOf, newId, type PaneLeaf } from "../models/paneTree";
import { hostSubtitle, LOCAL_TAB_TITLE, TAB_COLORS, tmuxSessionLabel, type Tab } from "../models/tabModel";
import { defaultView, ignoreFailure, sshLeaf, type TabStoreContext } from "./tabStoreContext";
import type { TabListSlice } from "./tabStoreState";

export const QUICK_SSH_TAB_COLOR = TAB_COLORS.quickSsh;

/** Repeated opens of the same host and view within this window count as one. */
export const OPEN_HOST_DEBOUNCE_MS = 350;
/** A local shell asked for again within this window is not opened twice. */
export const OPEN_LOCAL_DEBOUNCE_MS = 320;

export function createTabListSlice(context: TabStoreContext, now: () => number): TabListSlice {
  const { set, get, api, findTab, appendTab, closePaneSessions, withoutSelected } = context;
  let lastHostOpen: { key: string; at: number } | null = null;
  let lastLocalOpen: number | null = null;

  return {
    tabs: [],
    activeTabId: null,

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

    setActiveTab(id) {
      if (id !== null && !findTab(id)) return;
      set({ activeTabId: id });
    },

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
  };
}
