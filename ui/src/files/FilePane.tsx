// One side of the file manager: a header with the side's title, a path bar with parent, home and
// refresh, the listing, and the transfer button for the selected files. Every name and path comes
// from a disk or a server and is drawn as text only.

import type { ReactNode } from "react";
import type { FileEntry } from "../bridge";
import { useDictionary } from "../i18n/useDictionary";
import { formatBytes } from "../updates/formatBytes";

export type FileSide = "local" | "remote";

export interface FilePaneProps {
  side: FileSide;
  title: string;
  badge: string;
  currentPath: string;
  entries: FileEntry[];
  loading: boolean;
  error: string | null;
  notice?: string | null;
  selectedPaths: ReadonlySet<string>;
  transferLabel: string;
  onNavigate(path: string): void;
  onParent(): void;
  onGoHome(): void;
  onRefresh(): void;
  onSelect(entry: FileEntry, additive: boolean): void;
  onTransferSelected(entries: FileEntry[]): void;
  onReconnectRemote?: () => void;
  /** Opens the one selected file in the remote text editor; no button without it. */
  onEditText?: (entry: FileEntry) => void;
  children?: ReactNode;
}

export function FilePane(props: FilePaneProps) {
  const t = useDictionary().files;
  const { side, entries, selectedPaths } = props;
  const selected = entries.filter((entry) => selectedPaths.has(entry.path));
  const canTransfer = !props.loading && selected.some((entry) => !entry.isDir);
  const editable = selected.length === 1 && !selected[0].isDir ? selected[0] : null;
  const editLabel = useDictionary().remoteEdit.action;

  return (
    <section className="flex min-h-0 min-w-0 flex-1 flex-col bg-kx-panel" data-file-pane={side} data-testid="file-pane-side">
      <header className="flex items-center gap-2 border-b border-kx-border-subtle bg-kx-pane-toolbar px-3 py-1.5 text-[12px]">
        <span className="truncate font-semibold" data-testid="file-pane-title">
          {props.title}
        </span>
        <span className="rounded border border-kx-border-subtle px-1 text-[10px] text-kx-text-3">{props.badge}</span>
        <span className="flex-1" />
        <button
          type="button"
          className="kx-btn kx-btn-primary h-6 px-2 text-[11.5px]"
          disabled={!canTransfer}
          onClick={() => props.onTransferSelected(selected.filter((entry) => !entry.isDir))}
          data-testid="file-transfer-selected"
        >
          {props.transferLabel}
        </button>
        {props.onEditText ? (
          <button
            type="button"
            className="kx-btn h-6 px-2 text-[11.5px]"
            disabled={props.loading || editable === null}
            onClick={() => editable && props.onEditText?.(editable)}
            data-testid="file-edit-text"
          >
            {editLabel}
          </button>
        ) : null}
        {props.children}
      </header>
      <div className="flex items-center gap-1 border-b border-kx-border-subtle px-2 py-1 text-[12px]">
        <button type="button" className="kx-icon-btn h-6 w-6" title={t.parentDir} aria-label={t.parentDir} onClick={props.onParent} data-testid="file-parent">
          ↑
        </button>
        <button type="button" className="kx-icon-btn h-6 w-6" title={t.homeDir} aria-label={t.homeDir} onClick={props.onGoHome} data-testid="file-home">
          ⌂
        </button>
        <button type="button" className="kx-icon-btn h-6 w-6" title={t.refresh} aria-label={t.refresh} onClick={props.onRefresh} data-testid="file-refresh">
          ⟳
        </button>
        <span className="min-w-0 flex-1 truncate font-mono text-[11.5px] text-kx-text-2" title={props.currentPath} data-testid="file-path">
          {props.currentPath}
        </span>
      </div>
      {props.error !== null ? (
        <div className="kx-alert m-2 flex items-center gap-2 text-[12px]" role="alert" data-testid="file-error">
          <span className="min-w-0 flex-1 break-words">{props.error}</span>
          {props.onReconnectRemote ? (
            <button type="button" className="kx-btn h-6 px-2" onClick={props.onReconnectRemote} data-testid="file-reconnect">
              {t.reconnectFiles}
            </button>
          ) : null}
        </div>
      ) : null}
      {props.notice ? (
        <div className="m-2 rounded border border-kx-amber-border bg-kx-amber-bg px-2 py-1 text-[12px] text-kx-amber-text" role="status" data-testid="file-notice">
          {props.notice}
        </div>
      ) : null}
      <div className="min-h-0 flex-1 overflow-auto kx-scrollbar" role="grid" aria-busy={props.loading} data-testid="file-list">
        <div className="sticky top-0 flex bg-kx-panel px-3 py-1 text-[11px] text-kx-text-3" role="row">
          <span className="flex-1" role="columnheader">{t.colName}</span>
          <span className="w-20 text-right" role="columnheader">{t.colSize}</span>
          <span className="w-40 pl-3" role="columnheader">{t.colModified}</span>
          <span className="w-24 pl-3" role="columnheader">{t.colPerms}</span>
        </div>
        {props.loading && entries.length === 0 ? <div className="px-3 py-2 text-[12px] text-kx-text-3">{t.loadingDir}</div> : null}
        {!props.loading && entries.length === 0 && props.error === null ? (
          <div className="px-3 py-2 text-[12px] text-kx-text-3" data-testid="file-empty">{t.emptyDir}</div>
        ) : null}
        {entries.map((entry) => {
          const isSelected = selectedPaths.has(entry.path);
          return (
            <div
              key={entry.path}
              role="row"
              aria-selected={isSelected}
              className={`flex cursor-default select-none px-3 py-0.5 text-[12px] ${isSelected ? "bg-kx-sky-bg" : "hover:bg-kx-hover"}`}
              onClick={(event) => props.onSelect(entry, event.ctrlKey || event.metaKey)}
              onDoubleClick={() => (entry.isDir ? props.onNavigate(entry.path) : undefined)}
              data-testid="file-entry"
              data-name={entry.name}
              data-dir={entry.isDir ? "true" : "false"}
              data-selected={isSelected ? "true" : "false"}
            >
              <span className="min-w-0 flex-1 truncate" role="gridcell">
                <span aria-hidden="true" className="mr-1.5 text-kx-text-3">{entry.isDir ? "▸" : "·"}</span>
                {entry.name}
              </span>
              <span className="w-20 text-right text-kx-text-3" role="gridcell">{entry.isDir ? "" : formatBytes(entry.size)}</span>
              <span className="w-40 truncate pl-3 text-kx-text-3" role="gridcell">{entry.modified ?? ""}</span>
              <span className="w-24 truncate pl-3 font-mono text-kx-text-3" role="gridcell">{entry.permissions ?? ""}</span>
            </div>
          );
        })}
      </div>
    </section>
  );
}
