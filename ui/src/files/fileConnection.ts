// Opening and re-opening the file connection of a tab or docked file tab. The attempt id stored
// in the record is the only token that lets a connect result act: a reconnect, a newer attempt or
// a closed tab makes every older result stale, and a stale success is closed at once so that no
// connection leaks. Keyboard-interactive questions of the attempt reach the window's prompt dialog
// through the attempt id.

import { backendApi, errorText, type RemoteConnectResult, type RemoteFilesTarget } from "../bridge";
import { useTabStore } from "../stores/tabStore";
import { setFileConnectionStarter } from "../models/fileConnections";
import { leavesOf, findLeaf, type PaneLeaf } from "../models/paneTree";
import { leafMatchesTabHost, type Tab } from "../models/tabModel";

export interface FileConnectionBackend {
  connectRemoteFiles(target: RemoteFilesTarget): Promise<RemoteConnectResult>;
  disconnectRemoteFiles(connId: string): Promise<void>;
}

export interface FileTabStore {
  getState(): { tabs: Tab[]; dockedFileTabs: Tab[] };
  setState(partial: { tabs: Tab[]; dockedFileTabs: Tab[] }): void;
}

type ConnFields = Pick<Tab, "fileConnStatus" | "fileConnId" | "fileConnAttemptId" | "fileConnError" | "initialRemoteDir">;
/** A field given as undefined is removed from the record. */
type ConnPatch = { [K in keyof ConnFields]?: ConnFields[K] | undefined };

function patched(tab: Tab, patch: ConnPatch): Tab {
  const next: Record<string, unknown> = { ...tab };
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) delete next[key];
    else next[key] = value;
  }
  return next as unknown as Tab;
}

export function createFileConnectionFlow(store: FileTabStore, api: FileConnectionBackend, newId: () => string) {
  function find(id: string): Tab | undefined {
    const state = store.getState();
    return state.tabs.find((tab) => tab.id === id) ?? state.dockedFileTabs.find((tab) => tab.id === id);
  }

  function update(id: string, patch: ConnPatch): void {
    const state = store.getState();
    const apply = (tab: Tab) => (tab.id === id ? patched(tab, patch) : tab);
    store.setState({ tabs: state.tabs.map(apply), dockedFileTabs: state.dockedFileTabs.map(apply) });
  }

  /** The terminal pane whose SSH session the file connection rides, if any. */
  function ridingPane(record: Tab): PaneLeaf | null {
    const owner = record.ownerTabId !== undefined ? store.getState().tabs.find((tab) => tab.id === record.ownerTabId) : record;
    const tree = owner?.splitTree;
    if (record.fileSshPaneId !== undefined) return findLeaf(tree, record.fileSshPaneId);
    return leavesOf(tree).find((leaf) => leaf.sessionId !== null && leafMatchesTabHost(record, leaf)) ?? null;
  }

  async function ensure(id: string): Promise<void> {
    const record = find(id);
    if (!record || record.kind === "local") return;
    if (record.fileConnStatus === "connecting" || record.fileConnStatus === "connected") return;
    const pane = ridingPane(record);
    const attemptId = newId();
    update(id, { fileConnStatus: "connecting", fileConnAttemptId: attemptId, fileConnError: undefined });
    const stillThisAttempt = () => find(id)?.fileConnAttemptId === attemptId;
    let result: RemoteConnectResult;
    try {
      result = await api.connectRemoteFiles({
        hostId: record.hostId ?? null,
        quickConfig: record.quickConfig ?? null,
        sshSessionId: pane?.sessionId ?? null,
        authAttemptId: attemptId,
      });
    } catch (error) {
      if (stillThisAttempt()) {
        update(id, { fileConnStatus: "error", fileConnAttemptId: undefined, fileConnError: errorText(error) });
      }
      return;
    }
    if (!stillThisAttempt()) {
      await api.disconnectRemoteFiles(result.connId).catch(() => undefined);
      return;
    }
    const current = find(id)!;
    update(id, {
      fileConnStatus: "connected",
      fileConnId: result.connId,
      fileConnAttemptId: undefined,
      initialRemoteDir: current.initialRemoteDir || result.initialDir,
    });
  }

  async function reconnect(id: string): Promise<void> {
    const record = find(id);
    if (!record || record.kind === "local" || record.fileConnStatus === "connecting") return;
    const old = record.fileConnId;
    update(id, { fileConnId: undefined, fileConnError: undefined, fileConnStatus: "idle" });
    await Promise.allSettled([old !== undefined ? api.disconnectRemoteFiles(old) : Promise.resolve(), ensure(id)]);
  }

  return { ensureFileConnection: ensure, reconnectFileConnection: reconnect };
}

const flow = createFileConnectionFlow(useTabStore, backendApi, () => crypto.randomUUID());

export const ensureFileConnection = (id: string) => flow.ensureFileConnection(id);
export const reconnectFileConnection = (id: string) => flow.reconnectFileConnection(id);

// The tab store asks for connections through this seam; importing the file manager installs it.
setFileConnectionStarter((id) => void flow.ensureFileConnection(id));
