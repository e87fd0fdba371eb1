// The tab store's pane session state: which backend session each pane holds, and the file
// connections that follow from it (a file view starts connecting once the pane that feeds it has
// a session, and shows why when that pane's connection fails instead) along with the folder each
// file view shows.

import { startFileConnection } from "../models/fileConnections";
import { findLeaf, mapLeaf } from "../models/paneTree";
import { leafMatchesTabHost, shownFileTabId, type FileConnStatus, type Tab } from "../models/tabModel";
import type { TabStoreContext } from "./tabStoreContext";
import type { PaneSessionSlice } from "./tabStoreState";

export function createPaneSessionSlice(context: TabStoreContext): PaneSessionSlice {
  const { set, get, findFileTab, replaceTab } = context;

  /** The file view shown beside the pane's tab, when it is in one of the states and rides this pane. */
  function fedFileTab(paneId: string, states: readonly FileConnStatus[]): Tab | undefined {
    const tab = get().tabs.find((entry) => findLeaf(entry.splitTree, paneId) !== null);
    if (!tab) return undefined;
    const leaf = findLeaf(tab.splitTree, paneId)!;
    const fileTabId = shownFileTabId(tab);
    const fileTab = fileTabId === null ? undefined : findFileTab(fileTabId);
    if (!fileTab || !states.includes(fileTab.fileConnStatus)) return undefined;
    const feeds = fileTab.fileSshPaneId !== undefined ? fileTab.fileSshPaneId === paneId : leafMatchesTabHost(fileTab, leaf);
    return feeds ? fileTab : undefined;
  }

  return {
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
      // A view that showed this pane's earlier failure tries again on the new session.
      const fileTab = fedFileTab(paneId, ["idle", "error"]);
      if (fileTab) get().ensureFileConnection(fileTab.id);
    },

    paneConnectFailed(paneId, message) {
      const fileTab = fedFileTab(paneId, ["idle"]);
      if (!fileTab) return;
      const fail = (tab: Tab): Tab =>
        tab.id === fileTab.id && tab.fileConnStatus === "idle" ? { ...tab, fileConnStatus: "error", fileConnError: message } : tab;
      set({ tabs: get().tabs.map(fail), dockedFileTabs: get().dockedFileTabs.map(fail) });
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
  };
}
