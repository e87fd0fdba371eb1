// The tab store's shape: one interface per slice and the store they make together. Kept apart
// from the slices, so that the context the slices share (tabStoreContext) and the slices each
// know the whole store without importing one another.

import type { HostEntry, QuickConnectConfig, TmuxSession } from "../bridge";
import type { LayoutPreset, SplitDirection } from "../models/paneTree";
import type { BroadcastScope, Tab, ViewMode } from "../models/tabModel";
import type { PaletteMode } from "../preferences/terminalPalettes";

export type DockSide = "left" | "right" | "top" | "bottom";

export interface TabListSlice {
  tabs: Tab[];
  activeTabId: string | null;

  openLocalTab(): void;
  openHostTab(host: HostEntry, view?: ViewMode): void;
  openQuickConnectTab(config: QuickConnectConfig): void;
  openFolderClusterTab(folderName: string, hosts: readonly HostEntry[], sync?: boolean): void;
  /** False, opening nothing, when no SSH pane holds the source session. */
  openTmuxTab(sourceSessionId: string, session: TmuxSession): boolean;
  /** Adds a tab built from a saved workspace. */
  openProjectWorkspace(tab: Tab): void;

  setActiveTab(id: string | null): void;
  closeTab(tabId: string): void;
}

export interface PaneLayoutSlice {
  sftpSplitRatio: number;

  splitActiveTabWithHost(host: HostEntry, direction?: SplitDirection): void;
  setActivePane(tabId: string, paneId: string): void;
  splitPane(tabId: string, paneId: string, direction: SplitDirection): void;
  closePane(tabId: string, paneId: string): void;
  updateSplitRatio(tabId: string, splitId: string, ratio: number): void;
  applySplitLayout(tabId: string, preset: LayoutPreset): void;
  moveSplitPane(tabId: string, paneId: string, offset: -1 | 1): void;
  setSftpSplitRatio(ratio: number): void;
}

export interface PaneSessionSlice {
  setPaneSessionId(paneId: string, sessionId: string | null): void;
  /**
   * The pane's connection failed with this message: a file view that was waiting for the pane's
   * session shows the failure instead of waiting on.
   */
  paneConnectFailed(paneId: string, message: string): void;
  setTabRemoteDirectory(id: string, directory: string): void;
  /** Starts the file connection of a tab or docked file tab (the connection flow decides if it is idle). */
  ensureFileConnection(fileTabId: string): void;
}

export interface TabViewSlice {
  dockedFileTabs: Tab[];

  setTabViewMode(tabId: string, view: ViewMode): void;
  setActiveFileTab(tabId: string, fileTabId: string): void;
  /** True when the source tab was docked into the target. */
  dockSshTab(sourceTabId: string, targetTabId: string, side: DockSide, paneId?: string): boolean;
}

export interface BroadcastSlice {
  broadcastEnabled: boolean;
  broadcastScope: BroadcastScope;
  broadcastSelectedPaneIds: string[] | null;
  composeBarOpen: boolean;
  setBroadcastEnabled(enabled: boolean): void;
  toggleBroadcast(): void;
  setBroadcastScope(scope: BroadcastScope): void;
  toggleBroadcastPaneSelection(paneId: string): void;
  selectBroadcastPanes(paneIds: readonly string[]): void;
  setComposeBarOpen(open: boolean): void;
}

export interface TerminalAppearanceSlice {
  terminalTheme: string;
  fontSize: number;
  setTerminalTheme(id: string): void;
  /** Switches to the mode's default palette unless the current palette already has that mode. */
  syncTerminalThemeWithApp(mode: PaletteMode): void;
  setFontSize(size: number): void;
}

export interface TabStore
  extends TabListSlice,
    PaneLayoutSlice,
    PaneSessionSlice,
    TabViewSlice,
    BroadcastSlice,
    TerminalAppearanceSlice {}
