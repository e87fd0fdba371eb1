// The file view of a remote tab: the local disk beside the tab's file connection, with transfers
// by button between the current folders of the two sides. The connection itself is opened by the
// connection flow; until it is connected the view shows its state.

import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { backendApi, errorText, parseHostKeyChallenge, type FileEntry, type HostKeyChallenge } from "../bridge";
import { useDictionary } from "../i18n/useDictionary";
import { useTabStore } from "../stores/tabStore";
import { useTransferStore } from "../stores/transferStore";
import type { Tab } from "../tabs/tabModel";
import { baseName, downloadTargets, joinRemotePath, parentLocalPath, parentRemotePath } from "./filePaths";
import { ensureFileConnection, reconnectFileConnection } from "./fileConnection";
import { FilePane } from "./FilePane";
import { TransferList } from "./TransferList";
import { useDirectoryListing } from "./useDirectoryListing";

const RemoteTextEditor = lazy(() => import("./remoteEdit/RemoteTextEditor").then((m) => ({ default: m.RemoteTextEditor })));

export interface FileManagerViewProps {
  view: Tab;
  visible: boolean;
}

export function FileManagerView({ view, visible }: FileManagerViewProps) {
  const t = useDictionary().files;
  const protocol = view.kind === "ftp" ? "FTP/FTPS" : "SFTP";
  const connected = view.fileConnStatus === "connected" && view.fileConnId !== undefined;

  const challenge = view.fileConnStatus === "error" ? parseHostKeyChallenge(view.fileConnError ?? "") : null;
  if (challenge) return <HostKeyCard key={view.fileConnError} viewId={view.id} challenge={challenge} />;
  if (!connected) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 bg-kx-panel p-6 text-[13px]" data-testid="file-connection" data-status={view.fileConnStatus}>
        {view.fileConnStatus === "error" ? (
          <div className="kx-alert max-w-xl break-words" role="alert" data-testid="file-connection-error">
            {view.fileConnError || t.connectErrorFallback}
          </div>
        ) : (
          <div className="text-kx-text-3">{t.connectingRemote(protocol)}</div>
        )}
        {view.fileConnStatus === "error" || view.fileConnStatus === "idle" ? (
          <button type="button" className="kx-btn h-7 px-3" onClick={() => void ensureFileConnection(view.id)} data-testid="file-retry">
            {t.retryConnect}
          </button>
        ) : null}
      </div>
    );
  }
  return <ConnectedFileManager view={view} connId={view.fileConnId!} visible={visible} />;
}

/** An unknown or changed server key stops the connection; only an unknown key can be trusted here. */
function HostKeyCard({ viewId, challenge }: { viewId: string; challenge: HostKeyChallenge }) {
  const t = useDictionary().terminal;
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const unknown = challenge.status === "unknown";

  async function trust() {
    setBusy(true);
    setFailure(null);
    try {
      await backendApi.trustHostKey(challenge.hostPort, challenge.algorithm, challenge.fingerprint);
    } catch (error) {
      setFailure(errorText(error));
      setBusy(false);
      return;
    }
    await reconnectFileConnection(viewId);
  }

  return (
    <div className="flex h-full items-center justify-center bg-kx-panel p-6" data-testid="file-host-key" data-status={challenge.status}>
      <div className="kx-card flex max-w-xl flex-col gap-2 p-4 text-[13px]">
        <div className={`font-semibold ${unknown ? "" : "text-kx-rose-text"}`}>{unknown ? t.hostKeyUnknownTitle : t.hostKeyMismatchTitle}</div>
        <div className="text-kx-text-3">{unknown ? t.hostKeyUnknownDesc : t.hostKeyMismatchDesc}</div>
        <div>
          <span className="text-kx-text-3">{t.hostKeyEndpoint}: </span>
          <span className="font-mono">{challenge.hostPort}</span>
        </div>
        <div>
          <span className="text-kx-text-3">{t.hostKeyFingerprint}: </span>
          <span className="break-all font-mono" data-testid="file-host-key-fingerprint">{challenge.fingerprint}</span>
        </div>
        {failure !== null ? <div className="kx-alert" role="alert">{failure}</div> : null}
        {unknown ? (
          <button type="button" className="kx-btn kx-btn-primary h-7 self-end px-3" disabled={busy} onClick={() => void trust()} data-testid="file-host-key-trust">
            {t.trustAndConnect}
          </button>
        ) : null}
      </div>
    </div>
  );
}

function ConnectedFileManager({ view, connId, visible }: { view: Tab; connId: string; visible: boolean }) {
  const t = useDictionary().files;
  const viewId = view.id;
  const remoteHome = view.initialRemoteDir || "/";
  const rememberRemote = useCallback((path: string) => useTabStore.getState().setTabRemoteDirectory(viewId, path), [viewId]);
  const local = useDirectoryListing();
  const remote = useDirectoryListing(rememberRemote);
  const [home, setHome] = useState("");
  const [notice, setNotice] = useState<string | null>(null);
  const [editing, setEditing] = useState<FileEntry | null>(null);
  const localPath = useRef("");
  const remotePath = useRef("");
  localPath.current = local.state.path;
  remotePath.current = remote.state.path;

  const listLocal = useCallback((path: string) => local.list(path, "", () => backendApi.listLocalDir(path)), [local.list]);
  const listRemote = useCallback(
    (path: string) => remote.list(path, connId, () => backendApi.listRemoteDir(connId, path)),
    [remote.list, connId],
  );

  useEffect(() => {
    let cancelled = false;
    void backendApi.getLocalHomeDir().then(
      (dir) => {
        if (cancelled) return;
        setHome(dir);
        void listLocal(dir);
      },
      (error: unknown) => local.fail(String(error)),
    );
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    const start = useTabStore.getState().tabs.concat(useTabStore.getState().dockedFileTabs).find((tab) => tab.id === viewId);
    void listRemote(start?.currentRemoteDir || remoteHome);
  }, [connId]);

  const remoteCurrent = remote.state.source === connId && !remote.state.loading;

  function relistIfShowing(side: "local" | "remote", dir: string) {
    if (side === "local" && localPath.current === dir) void listLocal(dir);
    if (side === "remote" && remotePath.current === dir) void listRemote(dir);
  }

  function upload(entries: FileEntry[]) {
    if (!remoteCurrent) return;
    const targetDir = remote.state.path;
    for (const entry of entries) {
      useTransferStore.getState().enqueueTransfer({
        connId,
        tabId: viewId,
        direction: "upload",
        localPath: entry.path,
        remotePath: joinRemotePath(targetDir, baseName(entry.path)),
        onSettled: (status) => (status === "completed" ? relistIfShowing("remote", targetDir) : undefined),
      });
    }
  }

  function download(entries: FileEntry[]) {
    if (!remoteCurrent || local.state.path === "") return;
    const targetDir = local.state.path;
    const { targets, skipped } = downloadTargets(entries, targetDir);
    setNotice(skipped.length > 0 ? skipped.map((name) => t.unsafeRemoteName(name)).join(" ") : null);
    for (const target of targets) {
      useTransferStore.getState().enqueueTransfer({
        connId,
        tabId: viewId,
        direction: "download",
        localPath: target.localPath,
        remotePath: target.remotePath,
        onSettled: (status) => (status === "completed" ? relistIfShowing("local", targetDir) : undefined),
      });
    }
  }

  const selectedCount = (listing: typeof local.state) =>
    listing.entries.filter((entry) => listing.selected.has(entry.path) && !entry.isDir).length;

  return (
    <div className="flex h-full flex-col bg-kx-panel" data-testid="file-manager" data-file-tab-id={viewId}>
      <div className="flex min-h-0 flex-1">
        <FilePane
          side="local"
          title={t.localTitle}
          badge={t.localBadge}
          currentPath={local.state.path}
          entries={local.state.entries}
          loading={local.state.loading}
          error={local.state.error}
          selectedPaths={local.state.selected}
          transferLabel={t.uploadCount(selectedCount(local.state))}
          onNavigate={(path) => void listLocal(path)}
          onParent={() => void listLocal(parentLocalPath(local.state.path))}
          onGoHome={() => void listLocal(home)}
          onRefresh={() => void listLocal(local.state.path)}
          onSelect={local.select}
          onTransferSelected={upload}
        />
        <div className="w-px bg-kx-border-subtle" />
        <FilePane
          side="remote"
          title={view.title}
          badge={view.kind === "ftp" ? "FTP/S" : "SFTP"}
          currentPath={remote.state.path}
          entries={remote.state.entries}
          loading={remote.state.loading}
          error={remote.state.error}
          notice={notice}
          selectedPaths={remote.state.selected}
          transferLabel={t.downloadCount(selectedCount(remote.state))}
          onNavigate={(path) => void listRemote(path)}
          onParent={() => void listRemote(parentRemotePath(remote.state.path))}
          onGoHome={() => void listRemote(remoteHome)}
          onRefresh={() => void listRemote(remote.state.path)}
          onSelect={remote.select}
          onTransferSelected={download}
          onReconnectRemote={() => void reconnectFileConnection(viewId)}
          onEditText={view.kind !== "ftp" && remoteCurrent ? setEditing : undefined}
        />
      </div>
      <TransferList tabId={viewId} />
      {editing ? (
        <Suspense fallback={null}>
          <RemoteTextEditor
            key={`${connId}:${editing.path}`}
            connId={connId}
            name={editing.name}
            path={editing.path}
            visible={visible}
            onClose={() => setEditing(null)}
            onSaved={() => void listRemote(remotePath.current)}
          />
        </Suspense>
      ) : null}
    </div>
  );
}
