// What the tab store's slices share: the store's own set and get, the backend calls made while
// closing panes and tabs, and the lookups and small updates every slice needs.

import type { HostEntry } from "../bridge";
import { newId, type PaneLeaf } from "../models/paneTree";
import { hostSubtitle, shownFileTabId, type Tab, type ViewMode } from "../models/tabModel";
import { usePreferenceStore } from "./preferenceStore";
import type { TabStore } from "./tabStoreState";

export type TabStoreSet = (partial: Partial<TabStore>) => void;
export type TabStoreGet = () => TabStore;

/** The backend calls the store makes while closing panes and tabs. */
export interface TabStoreBackend {
  closeSession(sessionId: string): Promise<unknown>;
  disconnectRemoteFiles(connId: string): Promise<unknown>;
  cancelSshAttempt(id: string): Promise<unknown>;
}

export function ignoreFailure(call: () => Promise<unknown>): void {
  try {
    void call().catch(() => {});
  } catch {
    // A call that throws before it starts is ignored the same way.
  }
}

export function sshLeaf(host: HostEntry): PaneLeaf {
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

export function defaultView(): ViewMode {
  return usePreferenceStore.getState().preferences.defaultView;
}

export interface TabStoreContext {
  set: TabStoreSet;
  get: TabStoreGet;
  api: TabStoreBackend;
  findTab(id: string): Tab | undefined;
  /** A tab or a docked file tab. */
  findFileTab(id: string): Tab | undefined;
  replaceTab(id: string, change: (tab: Tab) => Tab): void;
  /** Adds the tab at the end of the strip and makes it the active one. */
  appendTab(tab: Tab): void;
  /** Starts the file connection that the tab shows, when there is one and it is idle. */
  startShownIfIdle(tabId: string): void;
  closePaneSessions(panes: readonly PaneLeaf[]): void;
  /** The broadcast selection without the given panes (null stays null). */
  withoutSelected(paneIds: ReadonlySet<string>): string[] | null;
}

export function createTabStoreContext(set: TabStoreSet, get: TabStoreGet, api: TabStoreBackend): TabStoreContext {
  const findTab = (id: string) => get().tabs.find((tab) => tab.id === id);
  const findFileTab = (id: string) =>
    get().tabs.find((tab) => tab.id === id) ?? get().dockedFileTabs.find((tab) => tab.id === id);

  return {
    set,
    get,
    api,
    findTab,
    findFileTab,
    replaceTab: (id, change) => set({ tabs: get().tabs.map((tab) => (tab.id === id ? change(tab) : tab)) }),
    appendTab: (tab) => set({ tabs: [...get().tabs, tab], activeTabId: tab.id }),
    startShownIfIdle(tabId) {
      const tab = findTab(tabId);
      if (!tab) return;
      const fileTabId = shownFileTabId(tab);
      if (fileTabId === null) return;
      const fileTab = findFileTab(fileTabId);
      if (fileTab && fileTab.fileConnStatus === "idle") get().ensureFileConnection(fileTabId);
    },
    closePaneSessions(panes) {
      for (const pane of panes) {
        const sessionId = pane.sessionId;
        if (sessionId !== null) ignoreFailure(() => api.closeSession(sessionId));
      }
    },
    withoutSelected(paneIds) {
      const selected = get().broadcastSelectedPaneIds;
      return selected === null ? null : selected.filter((id) => !paneIds.has(id));
    },
  };
}
