// The entries of the title bar's "More" menu, in order. An entry whose feature is not wired in
// (its handler is absent) is shown disabled.

import type { MenuItem } from "../components/menuItems";
import type { LocaleDictionary } from "../i18n/dictionary";
import type { Tab, PaneNode, PaneLeaf } from "../stores/tabStore";
import type { SessionToolsView } from "./rootState";

export interface MoreMenuActions {
  openQuickConnect?(): void;
  openLocalTerminal?(): void;
  openImport?(): void;
  openWorkspaces?(): void;
  openPaneLogs?(tabId: string, paneId: string): void;
  openLayouts?(): void;
  openSessionTools?(view: SessionToolsView): void;
  openCommandTips?(search: string): void;
  checkForUpdates?(): void;
  toggleFullscreen(): void;
}

export interface MoreMenuContext {
  t: LocaleDictionary;
  activeTab: Tab | null;
  fullscreen: boolean;
  fullscreenShortcut: string;
  actions: MoreMenuActions;
}

function findLeaf(node: PaneNode | undefined, paneId: string | undefined): PaneLeaf | null {
  if (!node || !paneId) return null;
  if (node.kind === "leaf") return node.paneId === paneId ? node : null;
  return findLeaf(node.first, paneId) ?? findLeaf(node.second, paneId);
}

/** True when the tab shows its panes (it has a tree and is not in "files" view). */
export function tabShowsPanes(tab: Tab | null): tab is Tab {
  return tab !== null && tab.splitTree !== undefined && tab.viewMode !== "files";
}

function action(id: string, label: string, run: (() => void) | undefined, shortcut?: string): MenuItem {
  return { id, label, shortcut, disabled: run === undefined, onSelect: run ?? (() => {}) };
}

export function buildMoreMenuItems({ t, activeTab, fullscreen, fullscreenShortcut, actions }: MoreMenuContext): MenuItem[] {
  const bind = <A extends unknown[]>(fn: ((...args: A) => void) | undefined, ...args: A) =>
    fn ? () => fn(...args) : undefined;

  const items: MenuItem[] = [
    action("quick-connect", t.titleBar.quickConnect, bind(actions.openQuickConnect)),
    action("local-terminal", t.sidebar.localTerminal, bind(actions.openLocalTerminal)),
    action("import", t.chrome.import, bind(actions.openImport)),
    action("workspaces", t.projectWorkspace.title, bind(actions.openWorkspaces)),
  ];

  if (tabShowsPanes(activeTab)) {
    if (activeTab.activePaneId) {
      items.push(action("logs", t.terminalLogs.title, bind(actions.openPaneLogs, activeTab.id, activeTab.activePaneId)));
    }
    items.push(action("layouts", t.chrome.layouts, bind(actions.openLayouts)));
    if (activeTab.kind === "ssh") {
      items.push(action("forward", t.chrome.forward, bind(actions.openSessionTools, "forward" as SessionToolsView)));
      items.push(action("metrics", t.chrome.metrics, bind(actions.openSessionTools, "metrics" as SessionToolsView)));
    }
    const pane = findLeaf(activeTab.splitTree, activeTab.activePaneId);
    if (pane && pane.protocol === "ssh" && pane.sessionId) {
      items.push(action("tmux", t.tmuxSessions.title, bind(actions.openSessionTools, "tmux" as SessionToolsView)));
    }
  }

  items.push(
    action("command-tips", t.chrome.commandTips, bind(actions.openCommandTips, "")),
    action("check-updates", t.chrome.checkUpdates, bind(actions.checkForUpdates)),
    action("fullscreen", fullscreen ? t.chrome.exitFullscreen : t.chrome.fullscreen, actions.toggleFullscreen, fullscreenShortcut),
  );
  return items;
}
