// The file manager's confirmations: permanent deletion, a name that already exists at the
// destination, a folder transfer that would replace files, and the permission grid (SFTP).

import { useRef, useState } from "react";
import type { FileEntry } from "../bridge";
import { Modal } from "../components/Modal";
import { useDictionary } from "../stores/useDictionary";
import { modeFromOctalField, octalText } from "./permissions";
import type { CollisionPrompt } from "./transferPlanning";

export function DeleteDialog({
  target,
  entries,
  onConfirm,
  onClose,
}: {
  target: string;
  entries: FileEntry[];
  onConfirm(): Promise<void>;
  onClose(): void;
}) {
  const t = useDictionary().files;
  const [busy, setBusy] = useState(false);
  const cancelRef = useRef<HTMLButtonElement>(null);
  return (
    <Modal title={t.deleteModalTitle} onClose={onClose} canClose={!busy} initialFocus={cancelRef} role="alertdialog" className="w-full max-w-[520px]" testId="file-delete-dialog">
      <div className="flex flex-col gap-2 px-5 pb-4 pt-2 text-[13px]">
        <p className="text-kx-rose-text">{t.deleteModalWarning}</p>
        <div>
          <span className="text-kx-text-3">{t.deleteTargetEndpoint}: </span>
          <span data-testid="file-delete-target">{target}</span>
        </div>
        <div className="text-kx-text-3">{t.deleteTargetPaths}</div>
        <ul className="max-h-48 overflow-auto rounded border border-kx-border-subtle px-2 py-1 font-mono text-[12px] kx-scrollbar" data-testid="file-delete-paths">
          {entries.map((entry) => (
            <li key={entry.path} className="break-all">{entry.path}</li>
          ))}
        </ul>
      </div>
      <div className="kx-dialog-footer">
        <button ref={cancelRef} type="button" className="kx-btn" disabled={busy} onClick={onClose}>
          {t.cancel}
        </button>
        <button
          type="button"
          className="kx-btn border-kx-rose-text font-semibold text-kx-rose-text"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            void onConfirm().finally(onClose);
          }}
          data-testid="file-delete-confirm"
        >
          {t.confirmDeleteBtn}
        </button>
      </div>
    </Modal>
  );
}

export function CollisionDialog({
  prompt,
  onChoose,
}: {
  prompt: CollisionPrompt;
  onChoose(choice: "overwrite" | "keepBoth" | "skip"): void;
}) {
  const t = useDictionary().files;
  return (
    <Modal title={t.collisionTitle} onClose={() => onChoose("skip")} role="alertdialog" className="w-full max-w-[460px]" testId="file-collision">
      <p className="break-words px-5 pb-4 pt-2 text-[13px]" data-testid="file-collision-desc">{t.collisionDesc(prompt.fileName)}</p>
      <div className="kx-dialog-footer">
        <button type="button" className="kx-btn" onClick={() => onChoose("skip")} data-testid="file-collision-skip">
          {t.cancel}
        </button>
        <button type="button" className="kx-btn" onClick={() => onChoose("keepBoth")} data-testid="file-collision-keep-both">
          {t.collisionKeepBoth}
        </button>
        {prompt.canOverwrite ? (
          <button type="button" className="kx-btn kx-btn-primary" onClick={() => onChoose("overwrite")} data-testid="file-collision-overwrite">
            {t.collisionOverwrite}
          </button>
        ) : null}
      </div>
    </Modal>
  );
}

const ROWS = [
  { shift: 6, key: "chmodOwner" },
  { shift: 3, key: "chmodGroup" },
  { shift: 0, key: "chmodOther" },
] as const;
const COLUMNS = [
  { bit: 4, label: "R (4)" },
  { bit: 2, label: "W (2)" },
  { bit: 1, label: "X (1)" },
] as const;

export function ChmodDialog({
  entry,
  initialMode,
  onApply,
  onClose,
}: {
  entry: FileEntry;
  initialMode: number;
  onApply(mode: number): Promise<void>;
  onClose(): void;
}) {
  const t = useDictionary().files;
  const [mode, setMode] = useState(initialMode);
  const [busy, setBusy] = useState(false);
  const digits = octalText(mode);
  return (
    <Modal title={t.chmodTitle} onClose={onClose} canClose={!busy} className="w-full max-w-[380px]" testId="file-chmod">
      <div className="flex flex-col gap-3 px-5 pb-4 pt-2 text-[13px]">
        <div className="break-all font-mono text-[12px] text-kx-text-3">{entry.path}</div>
        <table className="text-center">
          <thead>
            <tr>
              <th />
              {COLUMNS.map((column) => (
                <th key={column.bit} className="px-2 font-normal text-kx-text-3">{column.label}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {ROWS.map((row) => (
              <tr key={row.key}>
                <th className="pr-2 text-left font-normal">{t[row.key]}</th>
                {COLUMNS.map((column) => {
                  const bit = column.bit << row.shift;
                  return (
                    <td key={column.bit}>
                      <input
                        type="checkbox"
                        aria-label={`${t[row.key]} ${column.label}`}
                        checked={(mode & bit) !== 0}
                        onChange={(event) => setMode(event.target.checked ? mode | bit : mode & ~bit)}
                        data-testid={`file-chmod-bit-${bit}`}
                      />
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
        <label className="flex items-center gap-2">
          <span>{t.chmodOctal}</span>
          <input
            className="kx-field h-7 w-16 font-mono"
            maxLength={3}
            value={digits}
            onChange={(event) => setMode(modeFromOctalField(event.target.value, mode))}
            data-testid="file-chmod-octal"
          />
        </label>
      </div>
      <div className="kx-dialog-footer">
        <button type="button" className="kx-btn" disabled={busy} onClick={onClose}>
          {t.cancel}
        </button>
        <button
          type="button"
          className="kx-btn kx-btn-primary"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            void onApply(mode).finally(onClose);
          }}
          data-testid="file-chmod-apply"
        >
          {t.chmodApply(digits)}
        </button>
      </div>
    </Modal>
  );
}
