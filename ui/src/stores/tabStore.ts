// The global tab store: the open tabs in strip order, the file sessions docked into other tabs,
// the active tab, the panes' split trees, the share of the width the panes take beside the file
// browser, the broadcast state, and the terminal palette and font size. Every operation on tabs
// and panes is an action here; the tree math lives in models/paneTree and the rules read from a tab
// in models/tabModel. The store is not persisted: a restart opens no tab.
//
// One store, built from one slice per concern: tabs and their order (tabListSlice), pane layout
// and splits (paneLayoutSlice), what runs in the panes and the file connections it feeds
// (paneSessionSlice), views and docking (tabViewSlice), broadcast (broadcastSlice) and terminal
// appearance (terminalAppearanceSlice). Actions of one slice may call another's through `get()`.

import { create } from "zustand";
import { backendApi } from "../bridge";
import { createBroadcastSlice } from "./broadcastSlice";
import { createPaneLayoutSlice } from "./paneLayoutSlice";
import { createPaneSessionSlice } from "./paneSessionSlice";
import { createTabListSlice } from "./tabListSlice";
import { createTabStoreContext, type TabStoreBackend } from "./tabStoreContext";
import type { TabStore } from "./tabStoreState";
import { createTabViewSlice } from "./tabViewSlice";
import { createTerminalAppearanceSlice } from "./terminalAppearanceSlice";

export type { PaneLeaf, PaneNode, PaneSplit, SplitDirection, LayoutPreset, TmuxAttachment } from "../models/paneTree";
export type { Tab, TabKind, ViewMode, FileConnStatus, BroadcastScope } from "../models/tabModel";
export { hostSubtitle } from "../models/tabModel";
export type { BroadcastSlice, DockSide, TabStore } from "./tabStoreState";
export {
  clampSftpSplitRatio,
  DEFAULT_SFTP_SPLIT_RATIO,
  MAX_SFTP_SPLIT_RATIO,
  MIN_SFTP_SPLIT_RATIO,
} from "./paneLayoutSlice";
export { OPEN_HOST_DEBOUNCE_MS, OPEN_LOCAL_DEBOUNCE_MS, QUICK_SSH_TAB_COLOR } from "./tabListSlice";
export type { TabStoreBackend } from "./tabStoreContext";

export function createTabStore(now: () => number = () => Date.now(), api: TabStoreBackend = backendApi) {
  return create<TabStore>()((set, get) => {
    const context = createTabStoreContext(set, get, api);
    return {
      ...createTerminalAppearanceSlice(set, get),
      ...createTabListSlice(context, now),
      ...createPaneLayoutSlice(context),
      ...createPaneSessionSlice(context),
      ...createTabViewSlice(context),
      ...createBroadcastSlice(context),
    };
  });
}

export const useTabStore = createTabStore();
