// One entry of a pane: icon, name (or the inline rename field), size, modified, permissions, and
// the hover actions. Names come from a disk or a server and are drawn as text only.

import { Download, File, FileCode, Folder, Pencil, Trash2, Upload } from "lucide-react";
import { useLayoutEffect, useRef, useState, type DragEvent, type MouseEvent } from "react";
import type { FileEntry } from "../bridge";
import { useDictionary } from "../stores/useDictionary";
import { formatBytes } from "../lib/formatBytes";
import { isCodeFile } from "./fileListing";
import { splitExtension } from "../models/filePaths";

export interface FileRowProps {
  entry: FileEntry;
  side: "local" | "remote";
  selected: boolean;
  renaming: boolean;
  onClick(event: MouseEvent): void;
  onDoubleClick(): void;
  onContextMenu(event: MouseEvent): void;
  onDragStart(event: DragEvent): void;
  onTransfer(): void;
  onStartRename(): void;
  onRename(name: string | null): void;
  onDelete(): void;
}

export function FileRow(props: FileRowProps) {
  const t = useDictionary().files;
  const { entry } = props;
  const Icon = entry.isDir ? Folder : isCodeFile(entry.name) ? FileCode : File;
  const TransferIcon = props.side === "local" ? Upload : Download;
  const transferLabel = props.side === "local" ? t.uploadAction : t.downloadAction;
  return (
    <div
      role="row"
      aria-selected={props.selected}
      draggable={!props.renaming}
      className={`group flex cursor-default select-none items-center px-3 py-0.5 text-[12px] ${props.selected ? "bg-kx-sky-bg" : "hover:bg-kx-hover"}`}
      onClick={props.onClick}
      onDoubleClick={props.onDoubleClick}
      onContextMenu={props.onContextMenu}
      onDragStart={props.onDragStart}
      data-testid="file-entry"
      data-name={entry.name}
      data-dir={entry.isDir ? "true" : "false"}
      data-selected={props.selected ? "true" : "false"}
    >
      <span className="flex min-w-0 flex-1 items-center gap-1.5" role="gridcell">
        <Icon size={13} aria-hidden="true" className={entry.isDir ? "shrink-0 text-kx-sky-text" : "shrink-0 text-kx-text-3"} />
        {props.renaming ? <RenameField name={entry.name} isDir={entry.isDir} onDone={props.onRename} /> : <span className="truncate">{entry.name}</span>}
      </span>
      <span className="w-20 text-right text-kx-text-3" role="gridcell">{entry.isDir ? "--" : formatBytes(entry.size)}</span>
      <span className="hidden w-36 truncate pl-3 text-kx-text-3 @min-[600px]:block" role="gridcell">{entry.modified ?? "--"}</span>
      <span className="hidden w-24 truncate pl-3 font-mono text-kx-text-3 @min-[440px]:block" role="gridcell">{entry.permissions ?? "--"}</span>
      <span className="flex w-20 justify-end gap-0.5 opacity-0 group-hover:opacity-100 group-focus-within:opacity-100" role="gridcell">
        <RowButton label={transferLabel} onClick={props.onTransfer} testId="file-row-transfer">
          <TransferIcon size={12} aria-hidden="true" />
        </RowButton>
        <RowButton label={t.renameAction} onClick={props.onStartRename} testId="file-row-rename">
          <Pencil size={12} aria-hidden="true" />
        </RowButton>
        <RowButton label={t.deleteAction} onClick={props.onDelete} testId="file-row-delete">
          <Trash2 size={12} aria-hidden="true" className="text-kx-rose-text" />
        </RowButton>
      </span>
    </div>
  );
}

function RowButton({ label, onClick, testId, children }: { label: string; onClick(): void; testId: string; children: React.ReactNode }) {
  return (
    <button
      type="button"
      className="kx-icon-btn h-5 w-5"
      title={label}
      aria-label={label}
      onClick={(event) => {
        event.stopPropagation();
        onClick();
      }}
      onDoubleClick={(event) => event.stopPropagation()}
      data-testid={testId}
    >
      {children}
    </button>
  );
}

/**
 * Enter or leaving the field commits, Escape cancels; null means nothing to do. A file's name opens
 * with its stem selected, so typing replaces the stem and keeps the extension; a directory's whole
 * name is selected. The selection is set once, on opening: what is shown selected is exactly what
 * typing replaces.
 */
function RenameField({ name, isDir, onDone }: { name: string; isDir: boolean; onDone(name: string | null): void }) {
  const [value, setValue] = useState(name);
  const [done, setDone] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    const input = field.current;
    if (!input) return;
    input.focus();
    input.setSelectionRange(0, isDir ? name.length : splitExtension(name).stem.length);
    // Only when the field opens: a later render must not move the user's selection.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  function finish(next: string | null) {
    if (done) return;
    setDone(true);
    const trimmed = next?.trim() ?? "";
    onDone(next === null || trimmed === "" || trimmed === name ? null : trimmed);
  }
  return (
    <input
      ref={field}
      className="kx-field h-5 min-w-0 flex-1 px-1 py-0 text-[12px]"
      value={value}
      aria-label={name}
      onChange={(event) => setValue(event.target.value)}
      onClick={(event) => event.stopPropagation()}
      onDoubleClick={(event) => event.stopPropagation()}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (event.key === "Enter") finish(value);
        if (event.key === "Escape") finish(null);
      }}
      onBlur={() => finish(value)}
      data-testid="file-rename-input"
    />
  );
}
