// The update dialog: the check's state, the release notes, and the installer download with its
// progress. Release notes and errors are outside text and are only ever shown as text.

import { AlertTriangle, CheckCircle2, Download, Loader2, X } from "lucide-react";
import { useEffect } from "react";
import { openExternalUrl } from "../bridge/window";
import type { UpdateDownloadProgress } from "../bridge/types";
import { Modal } from "../components/Modal";
import { useDictionary } from "../stores/useDictionary";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { BRAND_NAME } from "../lib/brand";
import { formatBytes } from "../lib/formatBytes";
import { notesFor, parseReleaseNotes, type NoteBlock } from "./releaseNotes";
import { updateHost, useUpdateStore } from "./updateStore";
import "./updates.css";

type Texts = ReturnType<typeof useDictionary>["updates"];

function stageLine(t: Texts, stage: string): string {
  switch (stage) {
    case "connecting":
      return t.stageConnecting;
    case "downloading":
      return t.stageDownloading;
    case "verifying":
      return t.stageVerifying;
    case "launching":
      return t.stageLaunching;
    default:
      return stage;
  }
}

function NoteLine({ block }: { block: NoteBlock }) {
  switch (block.kind) {
    case "gap":
      return <div className="h-2" />;
    case "heading":
      return block.level === 2 ? (
        <h4 className="mt-1 text-[13.5px] font-semibold">{block.text}</h4>
      ) : (
        <h5 className="mt-1 text-[12.5px] font-semibold">{block.text}</h5>
      );
    case "item":
      return (
        <div className="flex gap-2 pl-1" data-note="item">
          <span aria-hidden="true">•</span>
          <span>{block.text}</span>
        </div>
      );
    default:
      return <p>{block.text}</p>;
  }
}

function Progress({ t, progress }: { t: Texts; progress: UpdateDownloadProgress }) {
  const known = progress.percent !== null && progress.percent !== undefined;
  const width = known ? Math.min(100, Math.max(0, progress.percent as number)) : 15;
  return (
    <div className="mt-3" data-testid="update-progress">
      <div className="flex items-center justify-between text-xs text-kx-text-2">
        <span className="flex items-center gap-1.5">
          <Loader2 size={13} className="kx-spin" aria-hidden="true" />
          {stageLine(t, progress.stage)}
        </span>
        <span>{known ? `${progress.percent}%` : formatBytes(progress.downloadedBytes)}</span>
      </div>
      <div className="mt-1.5 h-1.5 overflow-hidden rounded-full bg-kx-input">
        <div className="h-full rounded-full bg-kx-emerald-text" style={{ width: `${width}%` }} />
      </div>
      {progress.totalBytes !== null ? (
        <div className="mt-1 text-right text-[11px] text-kx-text-3">
          {formatBytes(progress.downloadedBytes)} / {formatBytes(progress.totalBytes)}
        </div>
      ) : null}
    </div>
  );
}

export function UpdateDialog() {
  const t = useDictionary().updates;
  const language = useLocaleThemeStore((state) => state.resolvedLocale);
  const store = useUpdateStore();
  const { status, info, downloading, progress, downloadedPath, errorMessage } = store;
  const host = updateHost(info);

  // A click on the backdrop closes the dialog, except while a download runs.
  useEffect(() => {
    const onMouseDown = (event: MouseEvent) => {
      const target = event.target as HTMLElement | null;
      if (target?.dataset?.testid === "update-dialog-backdrop") useUpdateStore.getState().closeModal();
    };
    document.addEventListener("mousedown", onMouseDown);
    return () => document.removeEventListener("mousedown", onMouseDown);
  }, []);

  const available = status === "available" && info !== null;
  const title = available ? t.titleAvailable(info.latestVersion) : t.titleGeneric;
  const close = () => useUpdateStore.getState().closeModal();

  return (
    <Modal
      title={title}
      showTitle={false}
      onClose={close}
      canClose={!downloading}
      className="w-[460px] max-w-full"
      testId="update-dialog"
    >
      <div className="flex items-start gap-3 px-5 pt-4">
        <span className="mt-0.5 text-kx-emerald-text">
          <Download size={20} aria-hidden="true" />
        </span>
        <div className="min-w-0 flex-1">
          <h3 className="text-[15px] font-semibold" data-testid="update-title">
            {title}
          </h3>
          <p className="text-xs text-kx-text-3">{t.subtitle(host)}</p>
        </div>
        {!downloading ? (
          <button type="button" className="kx-icon-btn" title={t.close} aria-label={t.close} onClick={close}>
            <X size={16} aria-hidden="true" />
          </button>
        ) : null}
      </div>

      <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4 text-[12.5px]" data-testid="update-body">
        {status === "checking" ? (
          <p className="flex items-center gap-2 text-kx-text-2">
            <Loader2 size={15} className="kx-spin" aria-hidden="true" />
            {t.checking(host)}
          </p>
        ) : null}
        {status === "up-to-date" ? (
          <div className="flex items-center gap-2">
            <CheckCircle2 size={18} className="text-kx-emerald-text" aria-hidden="true" />
            <div>
              <p className="font-medium">{t.upToDate}</p>
              <p className="text-xs text-kx-text-3">{t.currentVersion(BRAND_NAME, info?.currentVersion ?? "")}</p>
            </div>
          </div>
        ) : null}
        {status === "error" ? (
          <div role="alert" className="kx-alert" data-testid="update-error">
            <p className="flex items-center gap-1.5 font-medium">
              <AlertTriangle size={14} aria-hidden="true" />
              {t.checkFailed}
            </p>
            <p className="mt-1 break-words">{errorMessage}</p>
          </div>
        ) : null}
        {available ? (
          <>
            <div className="flex flex-wrap items-center gap-2">
              <span className="text-kx-text-3">v{info.currentVersion}</span>
              <span aria-hidden="true">→</span>
              <span className="font-semibold text-kx-emerald-text">v{info.latestVersion}</span>
              {info.mandatory ? (
                <span
                  className="rounded-full border border-kx-amber-border bg-kx-amber-bg px-2 text-[11px] text-kx-amber-text"
                  data-testid="update-important"
                >
                  {t.important}
                </span>
              ) : null}
              {info.pubDate ? <span className="text-xs text-kx-text-3">{info.pubDate}</span> : null}
            </div>
            <h4 className="mt-3 text-xs font-semibold uppercase tracking-wide text-kx-text-3">{t.releaseNotes}</h4>
            <div
              className="mt-1.5 max-h-56 overflow-y-auto rounded-lg border border-kx-border-subtle bg-kx-input p-3 leading-relaxed"
              data-testid="update-notes"
            >
              {parseReleaseNotes(notesFor(info, language, t.notesFallback)).map((block, index) => (
                <NoteLine key={index} block={block} />
              ))}
            </div>
            {downloading && progress ? <Progress t={t} progress={progress} /> : null}
            {!downloading && downloadedPath ? (
              <p
                className="mt-3 break-all rounded-lg border border-kx-emerald-border bg-kx-emerald-bg p-2.5 text-kx-emerald-text"
                data-testid="update-downloaded"
              >
                {t.downloaded}
                {downloadedPath}
              </p>
            ) : null}
            {!downloading && errorMessage ? (
              <p role="alert" className="kx-alert mt-3 break-words" data-testid="update-download-error">
                {errorMessage}
              </p>
            ) : null}
          </>
        ) : null}
      </div>

      <div className="kx-dialog-footer">
        {available ? (
          <>
            {!info.mandatory ? (
              <button
                type="button"
                className="kx-btn mr-auto"
                disabled={downloading}
                onClick={() => useUpdateStore.getState().skipCurrentUpdate()}
                data-testid="update-skip"
              >
                {t.skip}
              </button>
            ) : null}
            <button type="button" className="kx-btn" disabled={downloading} onClick={close} data-testid="update-not-now">
              {t.notNow}
            </button>
            {info.downloadUrl ? (
              <button
                type="button"
                className="kx-btn kx-btn-primary"
                disabled={downloading}
                onClick={() => void useUpdateStore.getState().startDownload()}
                data-testid="update-now"
              >
                {downloading ? <Loader2 size={14} className="kx-spin" aria-hidden="true" /> : null}
                {downloading ? t.downloadingButton : t.updateNow}
              </button>
            ) : info.homepage && info.homepage.startsWith("https://") ? (
              <button
                type="button"
                className="kx-btn kx-btn-primary"
                onClick={() => void openExternalUrl(info.homepage as string).catch(() => {})}
                data-testid="update-download-page"
              >
                {t.downloadPage}
              </button>
            ) : null}
          </>
        ) : (
          <>
            {status === "error" ? (
              <button
                type="button"
                className="kx-btn"
                onClick={() => void useUpdateStore.getState().checkForUpdate(true)}
                data-testid="update-retry"
              >
                {t.retry}
              </button>
            ) : null}
            <button type="button" className="kx-btn kx-btn-primary" onClick={close} data-testid="update-done">
              {t.done}
            </button>
          </>
        )}
      </div>
    </Modal>
  );
}

/** The dialog while the store says it is open. */
export function UpdateDialogHost() {
  const open = useUpdateStore((state) => state.modalOpen);
  return open ? <UpdateDialog /> : null;
}
