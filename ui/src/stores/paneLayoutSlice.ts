// The tab store's pane layout: each tab's split tree (splitting, closing and moving panes, the
// split ratios and layout presets), its active pane, and the share of the width the panes take
// beside the file browser. The tree math itself lives in models/paneTree.

import {
  arrangeTree,
  findLeaf,
  firstLeaf,
  newId,
  removeLeaf,
  setSplitRatio,
  splitLeaf,
  swapLeaves,
  type PaneLeaf,
} from "../models/paneTree";
import { sshLeaf, type TabStoreContext } from "./tabStoreContext";
import type { PaneLayoutSlice } from "./tabStoreState";

export const DEFAULT_SFTP_SPLIT_RATIO = 0.56;
export const MIN_SFTP_SPLIT_RATIO = 0.28;
export const MAX_SFTP_SPLIT_RATIO = 0.75;

export function clampSftpSplitRatio(ratio: number): number {
  if (!Number.isFinite(ratio)) return DEFAULT_SFTP_SPLIT_RATIO;
  return Math.min(MAX_SFTP_SPLIT_RATIO, Math.max(MIN_SFTP_SPLIT_RATIO, ratio));
}

export function createPaneLayoutSlice(context: TabStoreContext): PaneLayoutSlice {
  const { set, get, findTab, replaceTab, closePaneSessions, withoutSelected } = context;

  return {
    sftpSplitRatio: DEFAULT_SFTP_SPLIT_RATIO,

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

    setActivePane(tabId, paneId) {
      const tab = findTab(tabId);
      if (!tab || !findLeaf(tab.splitTree, paneId) || tab.activePaneId === paneId) return;
      replaceTab(tabId, (current) => ({ ...current, activePaneId: paneId }));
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
  };
}
