// The global tab store. For now it holds the open tabs, the active tab and the terminal palette
// and font size; opening a saved host's tab is the one operation the application root needs so
// far (the launch review's "Connect"). Splits, docking, closing and the file connections of tabs
// join it with the tab strip and the pane layers.

import { create } from "zustand";
import type { HostEntry, QuickConnectConfig } from "../bridge";
import type { DefaultView } from "../preferences/clientPreferences";
import { usePreferenceStore } from "./preferenceStore";
import { createTerminalAppearanceSlice, type TerminalAppearanceSlice } from "./terminalAppearanceSlice";

export type ViewMode = "terminal" | "split" | "files";
export type TabKind = "local" | "ssh" | "ftp";
export type FileConnStatus = "idle" | "connecting" | "connected" | "error";

export interface PaneLeaf {
  kind: "leaf";
  paneId: string;
  sessionId: string | null;
  title: string;
  subtitle?: string;
  protocol: "local" | "ssh";
  hostId?: string;
  quickConfig?: QuickConnectConfig;
  tmuxAttachment?: { sourceSessionId: string; tmuxId: string };
}

export interface PaneSplit {
  kind: "split";
  splitId: string;
  direction: "horizontal" | "vertical";
  ratio: number;
  first: PaneNode;
  second: PaneNode;
}

export type PaneNode = PaneLeaf | PaneSplit;

export interface Tab {
  id: string;
  title: string;
  kind: TabKind;
  hostId?: string;
  quickConfig?: QuickConnectConfig;
  colorTag: string;
  viewMode: ViewMode;
  activePaneId?: string;
  splitTree?: PaneNode;
  terminalOpened?: boolean;
  selectedFileTabId?: string;
  fileSshPaneId?: string;
  fileConnStatus: FileConnStatus;
  fileConnId?: string;
  fileConnAttemptId?: string;
  fileConnError?: string;
  initialRemoteDir?: string;
  currentRemoteDir?: string;
  ownerTabId?: string;
}

export const QUICK_SSH_TAB_COLOR = "#38bdf8";

/** Repeated opens of the same host and view within this window count as one. */
export const OPEN_HOST_DEBOUNCE_MS = 350;

export interface TabStore extends TerminalAppearanceSlice {
  tabs: Tab[];
  activeTabId: string | null;
  setActiveTab(id: string | null): void;
  openHostTab(host: HostEntry, view?: ViewMode): void;
}

/** "user@host", with ":port" when the port is not 22. */
export function hostSubtitle(username: string, host: string, port: number): string {
  return port === 22 ? `${username}@${host}` : `${username}@${host}:${port}`;
}

function newId(): string {
  return crypto.randomUUID();
}

export function createTabStore(now: () => number = Date.now) {
  let lastHostOpen: { key: string; at: number } | null = null;

  return create<TabStore>()((set, get) => ({
    ...createTerminalAppearanceSlice(set, get),
    tabs: [],
    activeTabId: null,
    setActiveTab(id) {
      set({ activeTabId: id });
    },
    openHostTab(host, view) {
      const key = `${host.id}\u0000${view ?? "default"}`;
      const at = now();
      if (lastHostOpen && lastHostOpen.key === key && at - lastHostOpen.at < OPEN_HOST_DEBOUNCE_MS) return;
      lastHostOpen = { key, at };

      const common = {
        id: newId(),
        title: host.label,
        hostId: host.id,
        colorTag: host.colorTag ?? QUICK_SSH_TAB_COLOR,
        fileConnStatus: "idle" as const,
        ...(host.defaultRemoteDir ? { initialRemoteDir: host.defaultRemoteDir } : {}),
      };
      let tab: Tab;
      if (host.protocol === "ssh") {
        const viewMode: DefaultView = view ?? usePreferenceStore.getState().preferences.defaultView;
        const leaf: PaneLeaf = {
          kind: "leaf",
          paneId: newId(),
          sessionId: null,
          title: host.label,
          subtitle: hostSubtitle(host.username, host.host, host.port),
          protocol: "ssh",
          hostId: host.id,
        };
        tab = { ...common, kind: "ssh", viewMode, splitTree: leaf, activePaneId: leaf.paneId };
      } else {
        tab = { ...common, kind: "ftp", viewMode: "files" };
      }
      set({ tabs: [...get().tabs, tab], activeTabId: tab.id });
    },
  }));
}

export const useTabStore = createTabStore();
