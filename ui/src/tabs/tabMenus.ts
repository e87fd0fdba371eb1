// The entries of the tab strip's context menus: the menu of one tab and the menu of the strip's
// empty area.

import type { HostEntry } from "../bridge";
import type { MenuItem } from "../components/menuItems";
import type { LocaleDictionary } from "../i18n/dictionary";
import type { TabStore } from "../stores/tabStore";
import { tabShowsPanes, type Tab, type ViewMode } from "../models/tabModel";

export interface StripMenuContext {
  t: LocaleDictionary;
  store: TabStore;
  newLocalShortcut: string;
  /** Opens the quick-connect editor; the entry is disabled without it. */
  openQuickConnect?: () => void;
}

export interface TabMenuContext extends StripMenuContext {
  tab: Tab;
  hosts: readonly HostEntry[];
  /** Opens the session tools on their forwarding view; the entry is disabled without it. */
  openPortForwarding?: () => void;
}

function closeEach(store: TabStore, ids: readonly string[]): void {
  for (const id of ids) store.closeTab(id);
}

function tailEntries(context: StripMenuContext): MenuItem[] {
  const { t, store, newLocalShortcut, openQuickConnect } = context;
  return [
    { id: "new-local", label: t.sidebar.localTerminal, shortcut: newLocalShortcut, onSelect: () => store.openLocalTab() },
    {
      id: "quick-connect",
      label: t.titleBar.quickConnect,
      disabled: openQuickConnect === undefined,
      onSelect: () => openQuickConnect?.(),
    },
  ];
}

/** The strip's empty area: new local terminal, Quick Connect, and Close All Tabs. */
export function stripMenuItems(context: StripMenuContext): MenuItem[] {
  const { t, store } = context;
  const ids = store.tabs.map((tab) => tab.id);
  return [
    ...tailEntries(context),
    { id: "divider-close", kind: "divider" },
    {
      id: "close-all",
      label: t.tabMenu.closeAll,
      danger: true,
      disabled: ids.length === 0,
      onSelect: () => closeEach(store, ids),
    },
  ];
}

/** How a tab is opened again: a new local shell, the same quick configuration, or the saved host. */
function duplicateAction(tab: Tab, store: TabStore, hosts: readonly HostEntry[]): (() => void) | null {
  if (tab.kind === "local") return () => store.openLocalTab();
  if (tab.hostId === undefined) {
    const config = tab.quickConfig;
    return config ? () => store.openQuickConnectTab(config) : null;
  }
  const host = hosts.find((entry) => entry.id === tab.hostId);
  return host ? () => store.openHostTab(host, tab.viewMode) : null;
}

export function tabMenuItems(context: TabMenuContext): MenuItem[] {
  const { t, store, tab, hosts, openPortForwarding } = context;
  const ids = store.tabs.map((entry) => entry.id);
  const index = ids.indexOf(tab.id);
  const duplicate = duplicateAction(tab, store, hosts);
  const items: MenuItem[] = [
    { id: "duplicate", label: t.tabMenu.duplicate, disabled: duplicate === null, onSelect: () => duplicate?.() },
  ];

  const activePaneId = tab.activePaneId;
  if (tabShowsPanes(tab) && activePaneId !== undefined) {
    const split = (direction: "horizontal" | "vertical") => () => {
      store.setActiveTab(tab.id);
      store.splitPane(tab.id, activePaneId, direction);
    };
    items.push(
      { id: "split-right", label: t.tabMenu.splitRight, onSelect: split("horizontal") },
      { id: "split-down", label: t.tabMenu.splitDown, onSelect: split("vertical") },
    );
  }

  if (tab.kind === "ssh" && tab.splitTree !== undefined) {
    const view = (mode: ViewMode, id: string, label: string): MenuItem => ({
      id,
      label,
      disabled: tab.viewMode === mode,
      onSelect: () => {
        store.setActiveTab(tab.id);
        store.setTabViewMode(tab.id, mode);
      },
    });
    items.push(
      { id: "divider-view", kind: "divider" },
      view("terminal", "view-terminal", t.titleBar.termOnly),
      view("split", "view-split", t.workspaceUI.terminalAndFiles),
      view("files", "view-files", t.titleBar.filesOnly),
      {
        id: "port-forwarding",
        label: t.tabMenu.portForwarding,
        disabled: openPortForwarding === undefined,
        onSelect: () => {
          store.setActiveTab(tab.id);
          openPortForwarding?.();
        },
      },
    );
  }

  items.push(
    { id: "divider-close", kind: "divider" },
    { id: "close-tab", label: t.tabMenu.closeTab, onSelect: () => store.closeTab(tab.id) },
    {
      id: "close-others",
      label: t.tabMenu.closeOthers,
      disabled: ids.length <= 1,
      onSelect: () => closeEach(store, ids.filter((id) => id !== tab.id)),
    },
    {
      id: "close-right",
      label: t.tabMenu.closeRight,
      disabled: index === ids.length - 1,
      onSelect: () => closeEach(store, ids.slice(index + 1)),
    },
    { id: "close-all", label: t.tabMenu.closeAll, danger: true, onSelect: () => closeEach(store, ids) },
    { id: "divider-new", kind: "divider" },
    ...tailEntries(context),
  );
  return items;
}
