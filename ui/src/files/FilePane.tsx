// One side of the file manager: header with title, badge and transfer controls; a tool row with
// parent, home, refresh, an editable path, the filter, the hidden-files toggle and New Folder; the
// listing with inline rename, hover actions and a context menu. Rows drag to the other pane, which
// accepts only the panes' own payload. Every name and path comes from a disk or a server and is
// drawn as text only.

import { ArrowUp, Eye, EyeOff, FolderPlus, House, Monitor, RefreshCw, Server } from "lucide-react";
import { useState, type DragEvent, type MouseEvent, type ReactNode } from "react";
import type { FileEntry } from "../bridge";
import { ContextMenu } from "../components/ContextMenu";
import type { MenuItem } from "../components/menuItems";
import { useDictionary } from "../stores/useDictionary";
import { nextSelection } from "./useDirectoryListing";
import { PANE_DRAG_TYPE, parsePaneDrag, visibleEntries } from "./fileListing";
import { FileRow } from "./FileRow";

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
  showHidden: boolean;
  filter: string;
  transferLabel: (count: number) => string;
  onToggleHidden(): void;
  onFilterChange(filter: string): void;
  onNavigate(path: string): void;
  onParent(): void;
  onGoHome(): void;
  onRefresh(): void;
  onSelectionChange(selected: ReadonlySet<string>): void;
  onOpenFile(entry: FileEntry): void;
  onCreateFolder(name: string): void;
  onRename(entry: FileEntry, newName: string): void;
  onRequestDelete(entries: FileEntry[]): void;
  onTransfer(entries: FileEntry[]): void;
  onDropFromOtherPane(paths: string[]): void;
  /** Remote pane of an SFTP view whose listing is current. */
  onChmod?: (entry: FileEntry) => void;
  onReconnectRemote?: () => void;
  onPickUploadFiles?: () => void;
  /** Opens the one selected file in the remote text editor; no button without it. */
  onEditText?: (entry: FileEntry) => void;
  /** Extra header controls (the transfer control of the remote pane). */
  headerExtras?: ReactNode;
  /** Drawn over the listing (the desktop drop overlay). */
  overlay?: ReactNode;
}

interface MenuState {
  x: number;
  y: number;
  entry: FileEntry | null;
}

export function FilePane(props: FilePaneProps) {
  const t = useDictionary().files;
  const { side, selectedPaths } = props;
  const visible = visibleEntries(props.entries, props.showHidden, props.filter);
  const selected = visible.filter((entry) => selectedPaths.has(entry.path));
  const selectedFiles = selected.filter((entry) => !entry.isDir);
  const editable = selected.length === 1 && !selected[0].isDir ? selected[0] : null;
  const editLabel = useDictionary().remoteEdit.action;
  const [renaming, setRenaming] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const [menu, setMenu] = useState<MenuState | null>(null);

  function select(entry: FileEntry, additive: boolean) {
    props.onSelectionChange(nextSelection(selectedPaths, entry.path, additive));
  }

  function openEntry(entry: FileEntry) {
    if (entry.isDir) props.onNavigate(entry.path);
    else props.onOpenFile(entry);
  }

  function dragStart(event: DragEvent, entry: FileEntry) {
    const paths = selectedPaths.has(entry.path) ? selected.map((item) => item.path) : [entry.path];
    event.dataTransfer.setData(PANE_DRAG_TYPE, JSON.stringify({ side, paths }));
    event.dataTransfer.effectAllowed = "copy";
  }

  function accepts(event: DragEvent) {
    return [...event.dataTransfer.types].includes(PANE_DRAG_TYPE);
  }

  function drop(event: DragEvent) {
    setDragOver(false);
    if (!accepts(event)) return;
    event.preventDefault();
    const payload = parsePaneDrag(event.dataTransfer.getData(PANE_DRAG_TYPE));
    if (payload && payload.side !== side && payload.paths.length > 0) props.onDropFromOtherPane(payload.paths);
  }

  function openMenu(event: MouseEvent, entry: FileEntry | null) {
    event.preventDefault();
    event.stopPropagation();
    if (entry && !selectedPaths.has(entry.path)) props.onSelectionChange(new Set([entry.path]));
    setMenu({ x: event.clientX, y: event.clientY, entry });
  }

  function menuItems(entry: FileEntry | null): MenuItem[] {
    const items: MenuItem[] = [];
    if (entry) {
      const targets = selectedPaths.has(entry.path) ? selected : [entry];
      if (entry.isDir) items.push({ id: "open", label: t.openAction(entry.name), onSelect: () => props.onNavigate(entry.path) });
      items.push({ id: "transfer", label: side === "local" ? t.uploadAction : t.downloadAction, onSelect: () => props.onTransfer([entry]) });
      if (props.onEditText && !entry.isDir) items.push({ id: "edit-text", label: editLabel, onSelect: () => props.onEditText!(entry) });
      items.push({ id: "rename", label: t.renameAction, onSelect: () => setRenaming(entry.path) });
      if (props.onChmod) items.push({ id: "chmod", label: t.chmodMenu, onSelect: () => props.onChmod!(entry) });
      items.push({ id: "delete", label: t.deleteAction, danger: true, onSelect: () => props.onRequestDelete(targets) });
      items.push({ id: "entry-divider", kind: "divider" });
    }
    items.push({ id: "new-folder", label: t.newFolder, onSelect: () => setCreating(true) });
    items.push({ id: "refresh", label: t.refresh, onSelect: props.onRefresh });
    if (props.onPickUploadFiles) items.push({ id: "upload-picker", label: t.uploadPicker, onSelect: props.onPickUploadFiles });
    return items;
  }

  return (
    <section
      className={`@container relative flex min-h-0 min-w-0 flex-1 flex-col bg-kx-panel ${dragOver ? "outline outline-2 -outline-offset-2 outline-kx-brand" : ""}`}
      data-file-pane={side}
      data-testid="file-pane-side"
      onDragOver={(event) => {
        if (!accepts(event)) return;
        event.preventDefault();
        event.dataTransfer.dropEffect = "copy";
        setDragOver(true);
      }}
      onDragLeave={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setDragOver(false);
      }}
      onDrop={drop}
    >
      <header className="flex items-center gap-2 border-b border-kx-border-subtle bg-kx-pane-toolbar px-3 py-1.5 text-[12px]">
        {side === "local" ? <Monitor size={13} aria-hidden="true" /> : <Server size={13} aria-hidden="true" />}
        <span className="truncate font-semibold" data-testid="file-pane-title">{props.title}</span>
        <span className="rounded border border-kx-border-subtle px-1 text-[10px] text-kx-text-3">{props.badge}</span>
        {/* As tall as the header's buttons whether or not they show: the selection button that a
            first click brings must not move the rows under the second click of a double-click. */}
        <span className="h-6 flex-1" />
        {selectedFiles.length > 0 ? (
          <button
            type="button"
            className="kx-btn kx-btn-primary h-6 px-2 text-[11.5px]"
            disabled={props.loading}
            onClick={() => props.onTransfer(selectedFiles)}
            data-testid="file-transfer-selected"
          >
            {props.transferLabel(selectedFiles.length)}
          </button>
        ) : null}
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
        {props.headerExtras}
      </header>
      <div className="flex items-center gap-1 border-b border-kx-border-subtle px-2 py-1 text-[12px]">
        <ToolButton label={t.parentDir} onClick={props.onParent} testId="file-parent"><ArrowUp size={13} aria-hidden="true" /></ToolButton>
        <ToolButton label={t.homeDir} onClick={props.onGoHome} testId="file-home"><House size={13} aria-hidden="true" /></ToolButton>
        <ToolButton label={t.refresh} onClick={props.onRefresh} testId="file-refresh"><RefreshCw size={13} aria-hidden="true" /></ToolButton>
        <PathField path={props.currentPath} onNavigate={props.onNavigate} />
        <input
          className="kx-field h-6 w-28 px-1.5 py-0 text-[11.5px]"
          placeholder={t.filterPlaceholder}
          aria-label={t.filterPlaceholder}
          value={props.filter}
          onChange={(event) => props.onFilterChange(event.target.value)}
          data-testid="file-filter"
        />
        <ToolButton label={props.showHidden ? t.hideHidden : t.showHidden} onClick={props.onToggleHidden} testId="file-toggle-hidden" pressed={props.showHidden}>
          {props.showHidden ? <Eye size={13} aria-hidden="true" /> : <EyeOff size={13} aria-hidden="true" />}
        </ToolButton>
        <ToolButton label={t.newFolder} onClick={() => setCreating(true)} testId="file-new-folder"><FolderPlus size={13} aria-hidden="true" /></ToolButton>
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
      {creating ? (
        <NewFolderRow
          onDone={(name) => {
            setCreating(false);
            if (name !== null) props.onCreateFolder(name);
          }}
        />
      ) : null}
      <div
        className="relative min-h-0 flex-1 overflow-auto kx-scrollbar"
        role="grid"
        aria-busy={props.loading}
        onContextMenu={(event) => openMenu(event, null)}
        data-testid="file-list"
      >
        <div className="sticky top-0 z-10 flex bg-kx-panel px-3 py-1 text-[11px] text-kx-text-3" role="row">
          <span className="flex-1" role="columnheader">{t.colName}</span>
          <span className="w-20 text-right" role="columnheader">{t.colSize}</span>
          <span className="hidden w-36 pl-3 @min-[600px]:block" role="columnheader">{t.colModified}</span>
          <span className="hidden w-24 pl-3 @min-[440px]:block" role="columnheader">{t.colPerms}</span>
          <span className="w-20 text-right" role="columnheader">{t.colActions}</span>
        </div>
        {props.loading && visible.length === 0 ? <div className="px-3 py-2 text-[12px] text-kx-text-3">{t.loadingDir}</div> : null}
        {!props.loading && visible.length === 0 && props.error === null ? (
          <div className="px-3 py-2 text-[12px] text-kx-text-3" data-testid="file-empty">{t.emptyDir}</div>
        ) : null}
        {visible.map((entry) => (
          <FileRow
            key={entry.path}
            entry={entry}
            side={side}
            selected={selectedPaths.has(entry.path)}
            renaming={renaming === entry.path}
            onClick={(event) => select(entry, event.ctrlKey || event.metaKey)}
            onDoubleClick={() => openEntry(entry)}
            onContextMenu={(event) => openMenu(event, entry)}
            onDragStart={(event) => dragStart(event, entry)}
            onTransfer={() => props.onTransfer([entry])}
            onStartRename={() => setRenaming(entry.path)}
            onRename={(name) => {
              setRenaming(null);
              if (name !== null) props.onRename(entry, name);
            }}
            onDelete={() => props.onRequestDelete([entry])}
          />
        ))}
      </div>
      {props.overlay}
      {menu ? <ContextMenu x={menu.x} y={menu.y} items={menuItems(menu.entry)} onClose={() => setMenu(null)} testId="file-menu" /> : null}
    </section>
  );
}

function ToolButton(props: { label: string; onClick(): void; testId: string; pressed?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      className="kx-icon-btn h-6 w-6 shrink-0"
      title={props.label}
      aria-label={props.label}
      aria-pressed={props.pressed}
      onClick={props.onClick}
      data-testid={props.testId}
    >
      {props.children}
    </button>
  );
}

/** The path, shown as text until clicked; Enter goes there, Escape or leaving the field does not. */
function PathField({ path, onNavigate }: { path: string; onNavigate(path: string): void }) {
  const t = useDictionary().files;
  const [editing, setEditing] = useState<string | null>(null);
  if (editing === null) {
    return (
      <button
        type="button"
        className="min-w-0 flex-1 truncate rounded px-1 text-left font-mono text-[11.5px] text-kx-text-2 hover:bg-kx-hover"
        title={t.pathTooltip}
        onClick={() => setEditing(path)}
        data-testid="file-path"
      >
        {path}
      </button>
    );
  }
  return (
    <input
      autoFocus
      className="kx-field h-6 min-w-0 flex-1 px-1 py-0 font-mono text-[11.5px]"
      value={editing}
      aria-label={t.pathTooltip}
      onChange={(event) => setEditing(event.target.value)}
      onKeyDown={(event) => {
        if (event.key === "Enter") {
          const target = editing.trim();
          setEditing(null);
          if (target !== "") onNavigate(target);
        } else if (event.key === "Escape") {
          event.stopPropagation();
          setEditing(null);
        }
      }}
      onBlur={() => setEditing(null)}
      data-testid="file-path-input"
    />
  );
}

function NewFolderRow({ onDone }: { onDone(name: string | null): void }) {
  const t = useDictionary().files;
  const [name, setName] = useState("");
  const submit = () => onDone(name.trim() === "" ? null : name.trim());
  return (
    <div className="flex items-center gap-1 border-b border-kx-border-subtle px-2 py-1">
      <FolderPlus size={13} aria-hidden="true" className="text-kx-text-3" />
      <input
        autoFocus
        className="kx-field h-6 min-w-0 flex-1 px-1.5 py-0 text-[12px]"
        placeholder={t.newFolderPlaceholder}
        aria-label={t.newFolderPlaceholder}
        value={name}
        onChange={(event) => setName(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") submit();
          if (event.key === "Escape") {
            event.stopPropagation();
            onDone(null);
          }
        }}
        data-testid="file-new-folder-input"
      />
      <button type="button" className="kx-btn kx-btn-primary h-6 px-2 text-[11.5px]" onClick={submit} data-testid="file-new-folder-create">
        {t.create}
      </button>
      <button type="button" className="kx-btn h-6 px-2 text-[11.5px]" onClick={() => onDone(null)}>
        {t.cancel}
      </button>
    </div>
  );
}
