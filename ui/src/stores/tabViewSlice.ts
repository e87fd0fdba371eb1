// The tab store's views and docking: whether a tab shows its terminal, its files or both, which
// file tab an SSH tab shows, and SSH tabs docked into one another, whose file sessions then live
// on as docked file tabs of the tab they joined.

import { findLeaf, firstLeaf, makeSplit, splitLeaf, type SplitDirection } from "../models/paneTree";
import { isDockable, matchingSessionPane, type Tab } from "../models/tabModel";
import type { TabStoreContext } from "./tabStoreContext";
import type { TabViewSlice } from "./tabStoreState";

export function createTabViewSlice(context: TabStoreContext): TabViewSlice {
  const { set, get, findTab, replaceTab, startShownIfIdle } = context;

  return {
    dockedFileTabs: [],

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
  };
}
