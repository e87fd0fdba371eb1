// The profile import: pick files, look at the backend's preview of the hosts they hold, and import
// the ready ones with the preview's one-time token.

import { X } from "lucide-react";
import { useRef, useState } from "react";
import { call, errorText, type ProfileImportResult, type ProfilePreview, type ProfileStatus } from "../bridge";
import { Modal } from "../components/Modal";
import { useDictionary } from "../stores/useDictionary";
import { useHostLibrary } from "../stores/hostLibrary";
import { CLOUD_EXPORTS, endpointText, SKIPPED_SHOWN, skippedCount } from "./profileImport";

type Busy = "choosing" | "importing" | null;

const STATUS_CLASS: Record<ProfileStatus, string> = {
  ready: "text-kx-emerald-text",
  conflict: "text-kx-amber-text",
  existing: "text-kx-text-3",
};

export default function ProfileImport({ onClose }: { onClose(): void }) {
  const t = useDictionary();
  const text = t.profileImport;
  const [preview, setPreview] = useState<ProfilePreview | null>(null);
  const [outcome, setOutcome] = useState<ProfileImportResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const chooseRef = useRef<HTMLButtonElement>(null);

  async function choose() {
    setBusy("choosing");
    setError(null);
    try {
      const next = await call("preview_profile_import");
      if (next !== null) {
        setPreview(next);
        setOutcome(null);
      }
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  }

  async function confirm(token: string) {
    setBusy("importing");
    setError(null);
    try {
      const result = await call("confirm_profile_import", { token });
      setPreview(null);
      setOutcome(result);
      if (result.imported !== 0) await useHostLibrary.getState().fetchHosts().catch(() => {});
    } catch (failure) {
      setPreview(null);
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  }

  const chosenBefore = preview !== null || outcome !== null;
  const formatNames = CLOUD_EXPORTS.map(({ format }) => text.format[format]).join(" · ");
  return (
    <Modal
      title={text.title}
      onClose={onClose}
      canClose={busy === null}
      initialFocus={chooseRef}
      className="relative w-full max-w-[760px]"
      testId="profile-import"
    >
      <button
        type="button"
        className="kx-icon-btn absolute right-3 top-3"
        aria-label={text.close}
        disabled={busy !== null}
        onClick={onClose}
        data-testid="profile-import-close"
      >
        <X size={14} aria-hidden="true" />
      </button>
      <div className="flex min-h-0 flex-col gap-3 overflow-y-auto px-5 pb-4 pt-2 text-[12.5px]">
        <p className="text-kx-text-2">{text.description}</p>
        <ul className="flex list-disc flex-col gap-1 pl-5 text-[12px] text-kx-text-2">
          <li>{text.formats}</li>
          <li>{text.pathHelp}</li>
          <li>{text.routeHelp}</li>
          <li>{text.secretHelp}</li>
        </ul>
        <details className="kx-card p-3 text-[12px]" data-testid="profile-import-cloud">
          <summary className="cursor-pointer">
            <span className="font-medium text-kx-text-1">{text.cloud.title}</span>
            <span className="ml-2 text-kx-text-3">{formatNames}</span>
          </summary>
          <p className="mt-2 text-kx-text-2">{text.cloud.description}</p>
          <p className="mt-1 text-kx-text-3">{text.cloud.instructions}</p>
          <ul className="mt-2 flex flex-col gap-2">
            {CLOUD_EXPORTS.map(({ format, command }) => (
              <li key={format} className="flex flex-col gap-1">
                <span className="font-medium text-kx-text-1">{text.format[format]}</span>
                <code className="select-text break-all rounded-md bg-kx-subtle px-2 py-1 font-mono text-[11.5px]">{command}</code>
                <span className="text-kx-text-3">{text.cloud.username[format]}</span>
              </li>
            ))}
          </ul>
          <p className="mt-2 text-kx-text-2">{text.cloud.addressHelp}</p>
        </details>

        {preview ? (
          <>
            <p className="font-medium" data-testid="profile-import-summary">
              {text.reviewed(preview.ready, skippedCount(preview))}
            </p>
            {preview.hosts.length > 0 ? (
              <table className="w-full table-fixed border-collapse text-left" data-testid="profile-import-rows">
                <thead className="text-[11.5px] text-kx-text-3">
                  <tr>
                    <th className="w-[24%] py-1 font-medium">{text.columns.label}</th>
                    <th className="w-[40%] py-1 font-medium">{text.columns.endpoint}</th>
                    <th className="w-[16%] py-1 font-medium">{text.columns.source}</th>
                    <th className="py-1 font-medium">{text.columns.status}</th>
                  </tr>
                </thead>
                <tbody>
                  {preview.hosts.map((row, index) => (
                    <tr key={index} className="border-t border-kx-border-subtle align-top" data-testid="profile-import-row" data-status={row.status}>
                      <td className="break-all py-1.5 pr-2">{row.label}</td>
                      <td className="break-all py-1.5 pr-2">
                        {endpointText(row)}
                        {row.proxyJump ? <div className="text-kx-text-3">{`⇢ ${row.proxyJump}`}</div> : null}
                      </td>
                      <td className="py-1.5 pr-2">{text.format[row.format]}</td>
                      <td className={`py-1.5 ${STATUS_CLASS[row.status]}`}>{text.state[row.status]}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : null}
            {preview.skipped.length > 0 ? (
              <ul className="flex flex-col gap-1 text-[12px] text-kx-text-2" data-testid="profile-import-skipped">
                {preview.skipped.slice(0, SKIPPED_SHOWN).map((entry, index) => (
                  <li key={index} className="break-all" data-testid="profile-import-skipped-entry">
                    {`${entry.fileName} · ${entry.label || text.unnamed} · ${text.skipReason[entry.reason]}`}
                  </li>
                ))}
                {preview.skipped.length > SKIPPED_SHOWN ? (
                  <li className="text-kx-text-3">{text.moreSkipped(preview.skipped.length - SKIPPED_SHOWN)}</li>
                ) : null}
              </ul>
            ) : null}
            {preview.files.length > 0 ? (
              <ul className="flex flex-col gap-1 text-[12px] text-kx-text-2" data-testid="profile-import-files">
                {preview.files.map((file, index) => (
                  <li key={index} className="break-all">
                    {`${file.fileName} · ${text.fileIssue[file.reason]}`}
                  </li>
                ))}
              </ul>
            ) : null}
          </>
        ) : null}

        {outcome ? (
          <p className="font-medium text-kx-emerald-text" role="status" data-testid="profile-import-outcome">
            {text.outcome(outcome.imported, outcome.skipped)}
          </p>
        ) : null}
        {error ? (
          <p role="alert" className="kx-alert break-words" data-testid="profile-import-error">
            {error}
          </p>
        ) : null}
      </div>
      <div className="kx-dialog-footer">
        <button
          ref={chooseRef}
          type="button"
          className="kx-btn"
          disabled={busy !== null}
          onClick={() => void choose()}
          data-testid="profile-import-choose"
        >
          {busy === "choosing" ? text.reading : chosenBefore ? text.chooseAgain : text.choose}
        </button>
        {preview?.token ? (
          <button
            type="button"
            className="kx-btn kx-btn-primary"
            disabled={busy !== null}
            onClick={() => void confirm(preview.token!)}
            data-testid="profile-import-confirm"
          >
            {busy === "importing" ? text.importing : text.confirm(preview.ready)}
          </button>
        ) : null}
      </div>
    </Modal>
  );
}
