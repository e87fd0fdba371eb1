// What the application root keeps in memory: the sidebar, the host editor request, and which of
// the dialogs it hosts are open.

import type { AuthType, HostEntry, Protocol } from "../bridge";
import type { InitialProfile } from "../hosts/hostForm";

export type SessionToolsView = "forward" | "metrics" | "tmux";

export interface HostEditorRequest {
  open: boolean;
  mode: "host" | "quick";
  editingHost: HostEntry | null;
  defaultFolderId: string | null;
  defaultProtocol: Protocol;
  initialProfile?: InitialProfile;
  initialAuthType?: AuthType;
}

export interface RootState {
  sidebarOpen: boolean;
  hostEditor: HostEditorRequest;
  commandPaletteOpen: boolean;
  workspacesOpen: boolean;
  guideOpen: boolean;
  settingsOpen: boolean;
  importOpen: boolean;
  layoutsOpen: boolean;
  sessionToolsView: SessionToolsView | null;
  /** The command tips' initial search; null while they are closed. */
  commandTipsSearch: string | null;
  /** The launch link waiting to be copied by hand; null while that dialog is closed. */
  manualLaunchLink: string | null;
}

export const INITIAL_ROOT_STATE: RootState = {
  sidebarOpen: true,
  hostEditor: { open: false, mode: "host", editingHost: null, defaultFolderId: null, defaultProtocol: "ssh" },
  commandPaletteOpen: false,
  workspacesOpen: false,
  guideOpen: false,
  settingsOpen: false,
  importOpen: false,
  layoutsOpen: false,
  sessionToolsView: null,
  commandTipsSearch: null,
  manualLaunchLink: null,
};

/**
 * True while one of the root's dialogs is open: the workspace's keyboard shortcuts must not act
 * behind it. The command palette is not one of them; its own key toggles it.
 */
export function rootDialogOpen(state: RootState): boolean {
  return (
    state.hostEditor.open ||
    state.workspacesOpen ||
    state.guideOpen ||
    state.settingsOpen ||
    state.importOpen ||
    state.layoutsOpen ||
    state.commandTipsSearch !== null ||
    state.sessionToolsView !== null ||
    state.manualLaunchLink !== null
  );
}

/** True while a dialog is open that the launch review must not cover; it waits until they close. */
export function launchReviewBlocked(state: RootState): boolean {
  return state.commandPaletteOpen || rootDialogOpen(state);
}
