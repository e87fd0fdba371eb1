// What the pane and file layers draw for the tab store's state: every terminal pane of every tab
// that has shown its panes (hidden ones stay mounted, only invisible), the active tab's dividers,
// and the file sessions with the one that is shown.

import type { HostEntry } from "../bridge";
import { layoutTree, type DividerBox, type PercentRect } from "./layoutGeometry";
import { leavesOf, type PaneLeaf } from "../models/paneTree";
import { shownFileTabId, type Tab } from "../models/tabModel";

export interface PaneBoxEntry {
  tabId: string;
  leaf: PaneLeaf;
  rect: PercentRect;
  /** Only the active tab's panes are visible, and only when it is not in "files" view. */
  visible: boolean;
  isActivePane: boolean;
  hasMultiplePanes: boolean;
}

export interface PaneLayerLayout {
  boxes: PaneBoxEntry[];
  /** The dividers of the active tab, when its panes are visible. */
  dividers: DividerBox[];
  /** The tab whose dividers are drawn. */
  dividerTabId: string | null;
}

/** A tab's panes are mounted once it has shown them: any view but "files", or opened before. */
export function tabMountsPanes(tab: Tab): boolean {
  return tab.splitTree !== undefined && (tab.viewMode !== "files" || tab.terminalOpened === true);
}

export function paneLayerLayout(tabs: readonly Tab[], activeTabId: string | null, sftpSplitRatio: number): PaneLayerLayout {
  const boxes: PaneBoxEntry[] = [];
  let dividers: DividerBox[] = [];
  let dividerTabId: string | null = null;
  for (const tab of tabs) {
    if (!tabMountsPanes(tab)) continue;
    const width = tab.viewMode === "split" ? sftpSplitRatio * 100 : 100;
    const layout = layoutTree(tab.splitTree!, { left: 0, top: 0, width, height: 100 });
    const visible = tab.id === activeTabId && tab.viewMode !== "files";
    const multiple = leavesOf(tab.splitTree).length > 1;
    for (const pane of layout.panes) {
      boxes.push({
        tabId: tab.id,
        leaf: pane.leaf,
        rect: pane.rect,
        visible,
        isActivePane: tab.activePaneId === pane.leaf.paneId,
        hasMultiplePanes: multiple,
      });
    }
    if (visible) {
      dividers = layout.dividers;
      dividerTabId = tab.id;
    }
  }
  return { boxes, dividers, dividerTabId };
}

export interface FileSessionBox {
  fileTab: Tab;
  /** The tab itself, or the owner of a docked file tab. */
  ownerTab: Tab;
  docked: boolean;
  visible: boolean;
  /** Drawn narrow beside the panes: its owner is in "split" view. */
  compact: boolean;
}

export interface FileLayerLayout {
  /** The file session the active tab shows, if any. */
  selectedFileTabId: string | null;
  /** The active tab followed by its docked file tabs, when it has any and shows a file session. */
  chooser: Tab[];
  boxes: FileSessionBox[];
}

export function fileLayerLayout(tabs: readonly Tab[], dockedFileTabs: readonly Tab[], activeTabId: string | null): FileLayerLayout {
  const active = tabs.find((tab) => tab.id === activeTabId);
  const selectedFileTabId = active ? shownFileTabId(active) : null;
  const activeDocked = active ? dockedFileTabs.filter((tab) => tab.ownerTabId === active.id) : [];
  const chooser = selectedFileTabId !== null && activeDocked.length > 0 ? [active!, ...activeDocked] : [];

  const boxes: FileSessionBox[] = [];
  const consider = (fileTab: Tab, ownerTab: Tab, docked: boolean) => {
    if (fileTab.kind === "local") return;
    const selected = fileTab.id === selectedFileTabId && ownerTab.id === activeTabId;
    const mounted = selected || fileTab.fileConnStatus !== "idle" || (!docked && fileTab.viewMode !== "terminal");
    if (!mounted) return;
    boxes.push({ fileTab, ownerTab, docked, visible: selected, compact: ownerTab.viewMode === "split" });
  };
  for (const tab of tabs) {
    consider(tab, tab, false);
    for (const fileTab of dockedFileTabs) if (fileTab.ownerTabId === tab.id) consider(fileTab, tab, true);
  }
  return { selectedFileTabId, chooser, boxes };
}

/**
 * The names in the file-session chooser: the saved host's label, else the title; a name seen
 * before gets " (n)" from its second occurrence on.
 */
export function fileChooserNames(entries: readonly Tab[], hosts: readonly HostEntry[]): string[] {
  const seen = new Map<string, number>();
  return entries.map((tab) => {
    const name = hosts.find((host) => host.id === tab.hostId)?.label ?? tab.title;
    const count = (seen.get(name) ?? 0) + 1;
    seen.set(name, count);
    return count === 1 ? name : `${name} (${count})`;
  });
}
