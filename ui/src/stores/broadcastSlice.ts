// The tab store's broadcast state: whether typing goes to several panes, which ones (every tab,
// the current tab, or a chosen set) and whether the compose bar is open.

import { broadcastTargets } from "../models/tabModel";
import type { TabStoreContext } from "./tabStoreContext";
import type { BroadcastSlice } from "./tabStoreState";

export function createBroadcastSlice(context: TabStoreContext): BroadcastSlice {
  const { set, get } = context;

  return {
    broadcastEnabled: false,
    broadcastScope: "all-tabs",
    broadcastSelectedPaneIds: null,
    composeBarOpen: false,

    setBroadcastEnabled(enabled) {
      if (!enabled) {
        set({ broadcastEnabled: false });
        return;
      }
      if (!get().tabs.some((tab) => tab.splitTree !== undefined)) return;
      set({ broadcastEnabled: true, composeBarOpen: true });
    },

    toggleBroadcast() {
      get().setBroadcastEnabled(!get().broadcastEnabled);
    },

    setBroadcastScope(scope) {
      if (scope === "custom" && get().broadcastSelectedPaneIds === null) {
        const selected = broadcastTargets(get()).map((pane) => pane.paneId);
        set({ broadcastScope: scope, broadcastSelectedPaneIds: selected });
        return;
      }
      set({ broadcastScope: scope });
    },

    toggleBroadcastPaneSelection(paneId) {
      const current = broadcastTargets(get()).map((pane) => pane.paneId);
      const selected = current.includes(paneId) ? current.filter((id) => id !== paneId) : [...current, paneId];
      set({ broadcastScope: "custom", broadcastSelectedPaneIds: selected });
    },

    selectBroadcastPanes(paneIds) {
      set({ broadcastScope: "custom", broadcastSelectedPaneIds: [...paneIds] });
    },

    setComposeBarOpen(open) {
      set({ composeBarOpen: open });
    },
  };
}
