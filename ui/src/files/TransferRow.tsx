// One transfer of the list: direction, name, status or percent, a progress bar with the bytes done
// while active, the error of a failed transfer, and a cancel button.

import { useDictionary } from "../stores/useDictionary";
import { isFinished, transferPercent, useTransferStore, type TransferTask } from "../stores/transferStore";
import { formatBytes } from "../lib/formatBytes";

export function TransferRow({ task }: { task: TransferTask }) {
  const t = useDictionary().transfers;
  const percent = transferPercent(task);
  const active = !isFinished(task.status);
  const statusText = task.status === "running" && percent !== null ? `${percent}%` : t.status[task.status];
  const tone = task.status === "completed" ? "text-kx-emerald-text" : task.status === "failed" ? "text-kx-rose-text" : "text-kx-text-3";
  return (
    <li className="flex flex-col gap-0.5 px-3 py-1 text-[12px]" data-testid="transfer-row" data-status={task.status} data-direction={task.direction}>
      <div className="flex items-center gap-2">
        <span aria-hidden="true" title={task.direction === "upload" ? t.upload : t.download}>
          {task.direction === "upload" ? "↑" : "↓"}
        </span>
        <span className="min-w-0 flex-1 truncate" title={task.fileName} data-testid="transfer-name">
          {task.fileName}
        </span>
        <span className={tone} data-testid="transfer-status">{statusText}</span>
        {active ? (
          <button
            type="button"
            className="kx-icon-btn h-5 w-5"
            title={t.cancelTransfer}
            aria-label={`${t.cancelTransfer} · ${task.fileName}`}
            disabled={task.status === "cancelling"}
            onClick={() => void useTransferStore.getState().cancelTask(task.id)}
            data-testid="transfer-cancel"
          >
            ×
          </button>
        ) : null}
      </div>
      {active ? (
        <div className="flex items-center gap-2 text-[11px] text-kx-text-3">
          <div
            className="h-1 flex-1 overflow-hidden rounded bg-kx-bg-subtle"
            role="progressbar"
            aria-label={task.fileName}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent ?? undefined}
          >
            <div className="h-full bg-kx-brand" style={{ width: `${percent ?? 0}%` }} />
          </div>
          <span>
            {formatBytes(task.bytesTransferred)}
            {task.totalBytes > 0 ? ` / ${formatBytes(task.totalBytes)}` : ""}
          </span>
          {task.speedBytesPerSec > 0 ? <span>{formatBytes(task.speedBytesPerSec)}/s</span> : null}
        </div>
      ) : null}
      {task.error ? <div className="break-words text-kx-rose-text" data-testid="transfer-error">{task.error}</div> : null}
    </li>
  );
}

