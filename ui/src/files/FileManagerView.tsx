// The file view of a remote tab. The connection itself is opened by the connection flow; until it
// is connected the view shows its state (or the server key to trust), then the two panes.

import { LoaderCircle } from "lucide-react";
import { useState } from "react";
import { backendApi, errorText, parseHostKeyChallenge, type HostKeyChallenge } from "../bridge";
import { useDictionary } from "../stores/useDictionary";
import type { Tab } from "../models/tabModel";
import { ConnectedFileManager } from "./ConnectedFileManager";
import { ensureFileConnection, reconnectFileConnection } from "./fileConnection";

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
          <div className="flex items-center gap-2 text-kx-text-3">
            {view.fileConnStatus === "connecting" ? (
              <LoaderCircle size={15} className="kx-spin" aria-hidden="true" data-testid="file-connecting-spinner" />
            ) : null}
            {t.connectingRemote(protocol)}
          </div>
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
        {failure !== null ? <div className="kx-alert break-words" role="alert">{failure}</div> : null}
        {unknown ? (
          <button type="button" className="kx-btn kx-btn-primary h-7 self-end px-3" disabled={busy} onClick={() => void trust()} data-testid="file-host-key-trust">
            {t.trustAndConnect}
          </button>
        ) : null}
      </div>
    </div>
  );
}

