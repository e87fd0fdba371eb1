// The recovery screen's card: what went wrong, where the data lives, and a way to check again.

import { Copy, DatabaseZap, LoaderCircle, RefreshCw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { copyToClipboard } from "../bridge";
import { useDictionary } from "../stores/useDictionary";
import type { RecoveryReason } from "./startupCheck";

export interface RecoveryCardProps {
  reason: RecoveryReason;
  dataDirectory?: string;
  retrying: boolean;
  onRetry(): void;
}

type CopyFeedback = "none" | "copied" | "selected";

export function RecoveryCard({ reason, dataDirectory, retrying, onRetry }: RecoveryCardProps) {
  const t = useDictionary();
  const pathRef = useRef<HTMLInputElement>(null);
  const [feedback, setFeedback] = useState<CopyFeedback>("none");

  useEffect(() => setFeedback("none"), [dataDirectory]);

  async function copyPath(path: string) {
    if (await copyToClipboard(path)) {
      setFeedback("copied");
    } else {
      pathRef.current?.focus();
      pathRef.current?.select();
      setFeedback("selected");
    }
  }

  return (
    <section className="kx-card w-full max-w-[560px] p-6" aria-labelledby="startup-recovery-title" data-testid="startup-recovery">
      <div className="flex items-center gap-3">
        <span className="kx-settings-icon text-kx-amber-text">
          <DatabaseZap size={18} aria-hidden="true" />
        </span>
        <h1 id="startup-recovery-title" className="text-[17px] font-semibold">
          {t.startup.title}
        </h1>
      </div>
      <p role="alert" className="kx-alert mt-4" data-testid="startup-reason" data-reason={reason}>
        {t.startup.reason[reason]}
      </p>
      {dataDirectory !== undefined ? (
        <div className="mt-4 rounded-xl border border-kx-border bg-kx-subtle p-3" data-testid="startup-directory">
          <label htmlFor="startup-directory-path" className="text-xs text-kx-text-3">
            {t.startup.directory}
          </label>
          <div className="mt-1.5 flex gap-2">
            <input
              id="startup-directory-path"
              ref={pathRef}
              readOnly
              value={dataDirectory}
              className="kx-field min-w-0 flex-1 font-mono select-text"
              onFocus={(event) => event.currentTarget.select()}
              data-testid="startup-directory-path"
            />
            <button type="button" className="kx-btn" onClick={() => void copyPath(dataDirectory)} data-testid="startup-copy">
              <Copy size={14} aria-hidden="true" />
              {t.startup.copy}
            </button>
          </div>
          {feedback !== "none" ? (
            <p role="status" className="mt-2 text-xs text-kx-text-2" data-testid="startup-copy-feedback">
              {feedback === "copied" ? t.startup.copied : t.startup.selected}
            </p>
          ) : null}
        </div>
      ) : null}
      <p className="mt-4 text-[13px] leading-relaxed text-kx-text-2" data-testid="startup-advice">
        {reason === "vaultKey" ? t.startup.keepFiles : t.startup.tryAgain}
      </p>
      <div className="mt-5 flex justify-end">
        <button type="button" className="kx-btn kx-btn-primary" disabled={retrying} onClick={onRetry} data-testid="startup-retry">
          {retrying ? (
            <LoaderCircle size={14} className="kx-spin" aria-hidden="true" />
          ) : (
            <RefreshCw size={14} aria-hidden="true" />
          )}
          {retrying ? t.startup.checking : t.startup.retry}
        </button>
      </div>
    </section>
  );
}
