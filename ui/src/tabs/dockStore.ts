// The docking gesture's shared state: which tab is being dragged and where it would land. The tab
// strip writes it; the pane layer reads it to draw the drop overlays.

import { create } from "zustand";
import type { DockSide } from "../stores/tabStore";

export interface DockTarget {
  tabId: string;
  paneId?: string;
  side: DockSide;
}

export interface DockStore {
  sourceTabId: string | null;
  target: DockTarget | null;
  start(tabId: string): void;
  /** Replaces the target only when its tab, pane or side differ. */
  preview(target: DockTarget | null): void;
  clear(): void;
}

export function sameDockTarget(a: DockTarget | null, b: DockTarget | null): boolean {
  if (a === null || b === null) return a === b;
  return a.tabId === b.tabId && a.paneId === b.paneId && a.side === b.side;
}

export function createDockStore() {
  return create<DockStore>()((set, get) => ({
    sourceTabId: null,
    target: null,
    start(tabId) {
      set({ sourceTabId: tabId, target: null });
    },
    preview(target) {
      if (!sameDockTarget(get().target, target)) set({ target });
    },
    clear() {
      set({ sourceTabId: null, target: null });
    },
  }));
}

export const useDockStore = createDockStore();
