// The pane the assistant and the command tips act on: the active tab's active pane, none while
// that tab shows only files.

import type { TabStore } from "./tabStore";
import { findLeaf } from "../models/paneTree";
import { tabShowsPanes } from "../models/tabModel";

export interface ActivePane {
  paneId: string;
  sessionId: string | null;
  title: string;
  subtitle: string;
  protocol: string;
}

export function activePane(store: Pick<TabStore, "tabs" | "activeTabId">): ActivePane | null {
  const tab = store.activeTabId === null ? undefined : store.tabs.find((t) => t.id === store.activeTabId);
  if (!tabShowsPanes(tab)) return null;
  const leaf = findLeaf(tab.splitTree, tab.activePaneId);
  if (!leaf) return null;
  return {
    paneId: leaf.paneId,
    sessionId: leaf.sessionId,
    title: leaf.title,
    subtitle: leaf.subtitle ?? "",
    protocol: leaf.protocol,
  };
}

/** Stable identity for selectors: the fields joined, so a store change elsewhere does not re-render. */
export function activePaneKey(store: Pick<TabStore, "tabs" | "activeTabId">): string {
  const pane = activePane(store);
  return pane ? JSON.stringify(pane) : "";
}

export function paneFromKey(key: string): ActivePane | null {
  return key === "" ? null : (JSON.parse(key) as ActivePane);
}
