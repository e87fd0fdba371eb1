// The tab store's pane session state: which backend session each pane holds, and the file
// connections that follow from it (a file view starts connecting once the pane that feeds it has
// a session) along with the folder each file view shows.

import { startFileConnection } from "../tabs/fileConnections";
import { findLeaf, mapLeaf } from "../tabs/paneTree";
import { leafMatchesTabHost, shownFileTabId, type Tab } from "../tabs/tabModel";
import type { TabStoreContext } from "./tabStoreContext";
import type { PaneSessionSlice } from "./tabStoreState";

export function createPaneSessionSlice(context: TabStoreContext): PaneSessionSlice {
  const { set, get, findTab, findFileTab, replaceTab } = context;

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

      const updated = findTab(tab.id)!;
      const fileTabId = shownFileTabId(updated);
      const fileTab = fileTabId === null ? undefined : findFileTab(fileTabId);
      if (!fileTab || fileTab.fileConnStatus !== "idle") return;
      const feeds =
        fileTab.fileSshPaneId !== undefined ? fileTab.fileSshPaneId === paneId : leafMatchesTabHost(fileTab, leaf);
      if (feeds) get().ensureFileConnection(fileTab.id);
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
