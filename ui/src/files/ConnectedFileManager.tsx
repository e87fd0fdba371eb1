// The two panes of a connected file view: the local disk beside the tab's file connection, with
// navigation, folder changes, deletion and permissions on each side, and transfers by button,
// double-click, drag between the panes, drop from other applications and the file picker.

import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { backendApi, errorText, openDialog, type FileEntry } from "../bridge";
import { useDictionary } from "../stores/useDictionary";
import { usePreferenceStore } from "../stores/preferenceStore";
import { useTabStore } from "../stores/tabStore";
import type { Tab } from "../models/tabModel";
import { listenForDesktopDrops } from "./desktopDrop";
import { ChmodDialog, CollisionDialog, DeleteDialog } from "./FileDialogs";
import { joinLocalPath, joinRemotePath, parentLocalPath, parentRemotePath } from "../models/filePaths";
import { reconnectFileConnection } from "./fileConnection";
import { FilePane, type FileSide } from "./FilePane";
import { modeFromPermissions } from "./permissions";
import { TransferControl } from "./TransferControl";
import { useDirectoryListing } from "./useDirectoryListing";
import { useFileTransfers } from "./useFileTransfers";

const RemoteTextEditor = lazy(() => import("./remoteEdit/RemoteTextEditor").then((m) => ({ default: m.RemoteTextEditor })));

interface DeleteRequest {
  side: FileSide;
  entries: FileEntry[];
}

export function ConnectedFileManager({ view, connId, visible }: { view: Tab; connId: string; visible: boolean }) {
  const t = useDictionary().files;
  const viewId = view.id;
  const remoteHome = view.initialRemoteDir || "/";
  const prefs = usePreferenceStore((state) => state.preferences);
  const rememberRemote = useCallback((path: string) => useTabStore.getState().setTabRemoteDirectory(viewId, path), [viewId]);
  const local = useDirectoryListing();
  const remote = useDirectoryListing(rememberRemote);
  const [home, setHome] = useState("");
  const [notices, setNotices] = useState<Record<FileSide, string | null>>({ local: null, remote: null });
  const [hidden, setHidden] = useState<Record<FileSide, boolean>>({ local: prefs.showHiddenFiles, remote: prefs.showHiddenFiles });
  const [filters, setFilters] = useState<Record<FileSide, string>>({ local: "", remote: "" });
  const [deleting, setDeleting] = useState<DeleteRequest | null>(null);
  const [chmod, setChmod] = useState<FileEntry | null>(null);
  const [editing, setEditing] = useState<FileEntry | null>(null);
  const [transfersOpen, setTransfersOpen] = useState(false);
  const [dropping, setDropping] = useState(false);
  const [showLocalInSplit, setShowLocalInSplit] = useState(false);
  const paths = useRef({ local: "", remote: "" });
  paths.current = { local: local.state.path, remote: remote.state.path };

  const { list: listLocalDir, fail: failLocal } = local;
  const { list: listRemoteDir } = remote;
  const listLocal = useCallback((path: string) => listLocalDir(path, "", () => backendApi.listLocalDir(path)), [listLocalDir]);
  const listRemote = useCallback(
    (path: string) => {
      const listingId = crypto.randomUUID();
      return listRemoteDir(
        path,
        connId,
        () => backendApi.listRemoteDir(connId, path, listingId),
        () => void backendApi.cancelRemoteListing(listingId).catch(() => undefined),
      );
    },
    [listRemoteDir, connId],
  );
  const list = (side: FileSide, path: string) => (side === "local" ? listLocal(path) : listRemote(path));
  const relist = (side: FileSide, directory: string) => {
    if (paths.current[side] === directory) void list(side, directory);
  };
  const notify = (side: FileSide, message: string | null) => setNotices((current) => ({ ...current, [side]: message }));

  const transfers = useFileTransfers(viewId, connId, {
    local: local.state,
    remote: remote.state,
    relist,
    notify,
    openQueue: () => setTransfersOpen(true),
  });

  // First display: the home folder, then the preferred folder (the home folder when that fails).
  useEffect(() => {
    let cancelled = false;
    void Promise.all([backendApi.getLocalHomeDir(), backendApi.listLocalDrives().catch(() => [])]).then(
      async ([dir]) => {
        if (cancelled) return;
        setHome(dir);
        const preferred = usePreferenceStore.getState().preferences.localFolder;
        if (preferred === "" || !(await listLocal(preferred))) void listLocal(dir);
      },
      (error: unknown) => failLocal(errorText(error)),
    );
    return () => {
      cancelled = true;
    };
  }, [listLocal, failLocal]);

  useEffect(() => {
    const state = useTabStore.getState();
    const start = state.tabs.concat(state.dockedFileTabs).find((tab) => tab.id === viewId);
    void listRemote(start?.currentRemoteDir || remoteHome);
    setDeleting((request) => (request?.side === "remote" ? null : request));
    setChmod(null);
    // Runs for each new connection only: the view and its home folder are fixed while the
    // connection lasts, and a later listing function of the same connection must not re-list.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [connId]);

  useEffect(() => {
    if (!visible) setTransfersOpen(false);
  }, [visible]);

  const remoteCurrent = remote.state.source === connId;
  const uploadRef = useRef(transfers.uploadPaths);
  uploadRef.current = transfers.uploadPaths;

  // Files dragged from other applications go to the remote folder shown.
  useEffect(() => {
    if (!visible) return;
    let stop: (() => void) | null = null;
    let ended = false;
    void listenForDesktopDrops((drop) => {
      if (drop.type === "enter" || drop.type === "over") return setDropping(true);
      setDropping(false);
      if (drop.type !== "drop") return;
      notify("remote", drop.refused > 0 ? t.droppedRefused(drop.refused) : null);
      if (drop.paths.length > 0) void uploadRef.current(drop.paths);
    }).then((unlisten) => {
      if (ended) unlisten();
      else stop = unlisten;
    });
    return () => {
      ended = true;
      stop?.();
      setDropping(false);
    };
  }, [visible, t]);

  async function pickUploadFiles() {
    try {
      const picked = await openDialog({ title: t.pickUploadTitle(view.title, remote.state.path), multiple: true, defaultPath: local.state.path || undefined });
      if (picked === null) return;
      await transfers.uploadPaths(Array.isArray(picked) ? picked : [picked]);
    } catch (error) {
      remote.fail(errorText(error));
    }
  }

  // A change to one side, then that side listed again; a failure is shown after the new listing.
  async function run(side: FileSide, action: () => Promise<unknown>) {
    const pane = side === "local" ? local : remote;
    let failure: string | null = null;
    try {
      await action();
    } catch (error) {
      failure = errorText(error);
    }
    await list(side, paths.current[side]);
    if (failure !== null) pane.fail(failure);
  }

  function createFolder(side: FileSide, name: string) {
    if (side === "local") void run("local", () => backendApi.localMkdir(joinLocalPath(local.state.path, name)));
    else if (remoteCurrent) void run("remote", () => backendApi.remoteMkdir(connId, joinRemotePath(remote.state.path, name)));
  }

  function rename(side: FileSide, entry: FileEntry, name: string) {
    if (side === "local") void run("local", () => backendApi.localRename(entry.path, joinLocalPath(local.state.path, name)));
    else if (remoteCurrent) void run("remote", () => backendApi.remoteRename(connId, entry.path, joinRemotePath(remote.state.path, name)));
  }

  async function confirmDelete(request: DeleteRequest) {
    if (request.side === "remote" && !remoteCurrent) return;
    await run(request.side, async () => {
      for (const entry of request.entries) {
        if (request.side === "local") await backendApi.localDelete(entry.path, entry.isDir);
        else await backendApi.remoteDelete(connId, entry.path, entry.isDir);
      }
    });
  }

  const split = useTabStore((state) => state.tabs.find((tab) => tab.id === (view.ownerTabId ?? viewId))?.viewMode === "split");
  const showLocal = !split || showLocalInSplit;
  const modalOpen = transfers.collision !== null || deleting !== null || chmod !== null;

  function paneProps(side: FileSide) {
    const pane = side === "local" ? local : remote;
    return {
      side,
      currentPath: pane.state.path,
      entries: pane.state.entries,
      loading: pane.state.loading,
      error: pane.state.error,
      notice: notices[side],
      selectedPaths: pane.state.selected,
      showHidden: hidden[side],
      filter: filters[side],
      onToggleHidden: () => setHidden((current) => ({ ...current, [side]: !current[side] })),
      onFilterChange: (filter: string) => setFilters((current) => ({ ...current, [side]: filter })),
      onNavigate: (path: string) => void list(side, path),
      onRefresh: () => void list(side, pane.state.path),
      onSelectionChange: pane.setSelection,
      onCreateFolder: (name: string) => createFolder(side, name),
      onRename: (entry: FileEntry, name: string) => rename(side, entry, name),
      onRequestDelete: (entries: FileEntry[]) => setDeleting({ side, entries }),
    };
  }

  return (
    <div className="flex h-full flex-col bg-kx-panel" data-testid="file-manager" data-file-tab-id={viewId}>
      {split ? (
        <div className="flex items-center gap-2 border-b border-kx-border-subtle px-3 py-1 text-[11.5px] text-kx-text-3">
          <span className="flex-1 truncate">{t.dragHint}</span>
          <button type="button" className="kx-btn h-6 px-2" onClick={() => setShowLocalInSplit(!showLocalInSplit)} data-testid="file-split-toggle">
            {showLocalInSplit ? t.remoteOnly : t.showLocal}
          </button>
        </div>
      ) : null}
      <div className="flex min-h-0 flex-1">
        {showLocal ? (
          <>
            <FilePane
              {...paneProps("local")}
              title={t.localTitle}
              badge={t.localBadge}
              transferLabel={t.uploadCount}
              onParent={() => void list("local", parentLocalPath(local.state.path))}
              onGoHome={() => void list("local", home)}
              onOpenFile={(entry) => void transfers.uploadPaths([entry.path])}
              onTransfer={(entries) => void transfers.uploadPaths(entries.map((entry) => entry.path))}
              onDropFromOtherPane={(dropped) => void transfers.downloadPaths(dropped)}
            />
            <div className="w-px bg-kx-border-subtle" />
          </>
        ) : null}
        <FilePane
          {...paneProps("remote")}
          title={view.title}
          badge={view.kind === "ftp" ? "FTP/S" : "SFTP"}
          transferLabel={t.downloadCount}
          onParent={() => void list("remote", parentRemotePath(remote.state.path))}
          onGoHome={() => void list("remote", remoteHome)}
          onOpenFile={(entry) => void transfers.downloadPaths([entry.path])}
          onTransfer={(entries) => void transfers.downloadPaths(entries.map((entry) => entry.path))}
          onDropFromOtherPane={(dropped) => void transfers.uploadPaths(dropped)}
          onChmod={view.kind !== "ftp" && remoteCurrent ? setChmod : undefined}
          onEditText={view.kind !== "ftp" && remoteCurrent ? setEditing : undefined}
          onReconnectRemote={() => void reconnectFileConnection(viewId)}
          onPickUploadFiles={() => void pickUploadFiles()}
          headerExtras={
            <TransferControl
              tabId={viewId}
              open={transfersOpen && !modalOpen}
              canUpload={remoteCurrent && !remote.state.loading}
              onOpenChange={setTransfersOpen}
              onPickFiles={() => void pickUploadFiles()}
            />
          }
          overlay={
            dropping ? (
              <div className="pointer-events-none absolute inset-2 flex items-center justify-center rounded border-2 border-dashed border-kx-brand bg-kx-panel/80 p-4 text-center text-[13px]" data-testid="file-drop-overlay">
                {t.dropOverlay(remote.state.path)}
              </div>
            ) : null
          }
        />
      </div>
      {transfers.collision ? <CollisionDialog prompt={transfers.collision} onChoose={transfers.chooseCollision} /> : null}
      {deleting ? (
        <DeleteDialog
          target={deleting.side === "local" ? t.localTitle : view.title}
          entries={deleting.entries}
          onConfirm={() => confirmDelete(deleting)}
          onClose={() => setDeleting(null)}
        />
      ) : null}
      {chmod ? (
        <ChmodDialog
          entry={chmod}
          initialMode={modeFromPermissions(chmod.permissions)}
          onApply={(mode) => run("remote", () => backendApi.remoteChmod(connId, chmod.path, mode))}
          onClose={() => setChmod(null)}
        />
      ) : null}
      {editing ? (
        <Suspense fallback={null}>
          <RemoteTextEditor
            key={`${connId}:${editing.path}`}
            connId={connId}
            name={editing.name}
            path={editing.path}
            visible={visible}
            onClose={() => setEditing(null)}
            onSaved={() => void listRemote(remote.state.path)}
          />
        </Suspense>
      ) : null}
    </div>
  );
}
