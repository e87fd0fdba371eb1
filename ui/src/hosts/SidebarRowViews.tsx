// The rows of the host sidebar's list as drawn: a host, a folder (with its rename field), the
// section titles, the new-folder field and the empty and no-match lines. Each fills the fixed
// height of a list row (SIDEBAR_ROW_HEIGHT less the 2 px between rows); the list places them.

import { Route } from "lucide-react";
import type { KeyboardEvent, PointerEvent, ReactNode } from "react";

import { ListIcon } from "../components/ListIcon";
import type { LocaleDictionary } from "../i18n/dictionary";
import { useDictionary } from "../stores/useDictionary";
import { addressLabel, hostRoute } from "../models/hostDisplay";
import { ROOT_DROP, type SidebarRow } from "./sidebarRows";

export const FOLDER_INDENT_PX = 10;

type SidebarText = LocaleDictionary["hostSidebar"];

export interface HostRowProps {
  row: Extract<SidebarRow, { kind: "host" }>;
  text: SidebarText;
  active: boolean;
  connected: boolean;
  armed: boolean;
  dragged: boolean;
  onPointerDown(event: PointerEvent<HTMLElement>): void;
  onOpen(): void;
  onKeyDown(event: KeyboardEvent<HTMLElement>): void;
  onMenu(x: number, y: number): void;
  onConfirmDelete(): void;
}

export function HostRow({ row, text, active, connected, armed, dragged, ...on }: HostRowProps) {
  const { host } = row;
  const route = hostRoute(host);
  return (
    <div
      role="button"
      tabIndex={0}
      className={`group mb-[2px] flex h-[28px] items-center gap-2 rounded-lg px-2 text-[12.5px] outline-none hover:bg-kx-hover focus-visible:bg-kx-hover${
        active ? " bg-kx-subtle text-kx-text-1" : " text-kx-text-2"
      }${dragged ? " opacity-40" : ""}`}
      style={{ paddingLeft: 8 + row.depth * FOLDER_INDENT_PX }}
      title={`${host.label} · ${addressLabel(host)}`}
      onPointerDown={on.onPointerDown}
      onClick={on.onOpen}
      onKeyDown={on.onKeyDown}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
        on.onMenu(event.clientX, event.clientY);
      }}
      data-testid="sidebar-host"
      data-host-id={host.id}
      data-pinned={row.pinned ? "true" : undefined}
      {...(row.drop !== null ? { "data-folder-drop": row.drop } : {})}
    >
      <ListIcon name={host.protocol === "ssh" ? "terminal" : "folder-open"} size={14} style={host.colorTag ? { color: host.colorTag } : undefined} />
      <span className="min-w-0 flex-1 truncate" data-testid="sidebar-host-label">
        {host.label}
      </span>
      {route !== null ? (
        <Route size={12} className="shrink-0 text-kx-text-3" aria-label={text.routed} role="img" data-testid="sidebar-host-routed" />
      ) : null}
      {connected ? (
        <span
          className="h-2 w-2 shrink-0 rounded-full bg-emerald-400"
          role="img"
          aria-label={text.connected}
          title={text.connected}
          data-testid="sidebar-host-connected"
        />
      ) : null}
      {armed ? (
        <button
          type="button"
          className="shrink-0 rounded-md bg-kx-rose-bg px-1.5 text-[11px] text-kx-rose-text"
          onPointerDown={(event) => event.stopPropagation()}
          onClick={(event) => {
            event.stopPropagation();
            on.onConfirmDelete();
          }}
          data-testid="sidebar-host-confirm-delete"
        >
          {text.confirmRemoveHost}
        </button>
      ) : (
        <HoverButton label={text.hostMenu} onPress={(rect) => on.onMenu(rect.left, rect.bottom + 4)} testId="sidebar-host-actions">
          <ListIcon name="ellipsis" size={14} />
        </HoverButton>
      )}
    </div>
  );
}

export interface FolderRowProps {
  row: Extract<SidebarRow, { kind: "folder" }>;
  text: SidebarText;
  /** The name being edited, when this folder is being renamed. */
  renameText: string | null;
  dropTarget: boolean;
  onToggle(): void;
  onMenu(x: number, y: number): void;
  onAddHost(): void;
  onRenameText(text: string): void;
  onRenameCommit(): void;
  onRenameCancel(): void;
}

export function FolderRow({ row, text, renameText, dropTarget, ...on }: FolderRowProps) {
  const { folder } = row;
  const renaming = renameText !== null;
  return (
    <div
      role="button"
      tabIndex={0}
      aria-expanded={row.expanded}
      className={`group mb-[2px] flex h-[28px] items-center gap-1.5 rounded-lg px-2 text-[12.5px] text-kx-text-2 outline-none hover:bg-kx-hover focus-visible:bg-kx-hover${
        dropTarget ? " bg-kx-sky-bg ring-1 ring-kx-sky-border" : ""
      }`}
      style={{ paddingLeft: 6 + row.depth * FOLDER_INDENT_PX }}
      onClick={() => {
        if (!renaming) on.onToggle();
      }}
      onKeyDown={(event) => {
        if (event.target !== event.currentTarget || renaming) return;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          on.onToggle();
        }
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
        on.onMenu(event.clientX, event.clientY);
      }}
      data-folder-drop={folder.id}
      data-testid="sidebar-folder"
      data-folder-id={folder.id}
    >
      <ListIcon name={row.expanded ? "chevron-down" : "chevron-right"} size={13} />
      <ListIcon name="folder" size={14} className="text-kx-text-3" />
      {renaming ? (
        <input
          autoFocus
          className="kx-field h-6 min-w-0 flex-1 px-1.5"
          value={renameText}
          maxLength={200}
          onClick={(event) => event.stopPropagation()}
          onChange={(event) => on.onRenameText(event.target.value)}
          onKeyDown={(event) => {
            event.stopPropagation();
            if (event.key === "Enter") on.onRenameCommit();
            if (event.key === "Escape") on.onRenameCancel();
          }}
          onBlur={on.onRenameCommit}
          data-testid="sidebar-folder-rename"
        />
      ) : (
        <span className="min-w-[2.5rem] flex-1 truncate" data-testid="sidebar-folder-name">
          {folder.name}
        </span>
      )}
      <span className="shrink-0 rounded-md bg-kx-subtle px-1.5 text-[11px] text-kx-text-3" data-testid="sidebar-folder-count">
        {row.count}
      </span>
      <HoverButton label={text.addHostInFolder} onPress={on.onAddHost} testId="sidebar-folder-add-host">
        <ListIcon name="plus" size={13} />
      </HoverButton>
      <HoverButton label={text.folderMenu} onPress={(rect) => on.onMenu(rect.left, rect.bottom + 4)} testId="sidebar-folder-actions">
        <ListIcon name="ellipsis" size={13} />
      </HoverButton>
    </div>
  );
}

export interface NewFolderRowProps {
  text: SidebarText;
  depth: number;
  value: string;
  onChange(value: string): void;
  onCommit(): void;
  onCancel(): void;
}

export function NewFolderRow({ text, depth, value, onChange, onCommit, onCancel }: NewFolderRowProps) {
  return (
    <div className="mb-[2px] flex h-[28px] items-center gap-1 pr-1" style={{ paddingLeft: 6 + depth * FOLDER_INDENT_PX }}>
      <input
        autoFocus
        className="kx-field h-6 min-w-0 flex-1 px-1.5"
        placeholder={text.folderNamePlaceholder}
        value={value}
        maxLength={200}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={(event) => {
          event.stopPropagation();
          if (event.key === "Enter") onCommit();
          if (event.key === "Escape") onCancel();
        }}
        data-testid="sidebar-new-folder-input"
      />
      <button type="button" className="kx-btn h-6 px-2 text-[11px]" onClick={onCommit} data-testid="sidebar-new-folder-ok">
        {text.createFolder}
      </button>
    </div>
  );
}

/** The rows that only show a text: section titles and the empty and no-match lines. */
export function TextRow({ kind, text }: { kind: "pinned-title" | "ungrouped-title" | "empty" | "loading" | "no-matches"; text: SidebarText }) {
  // The library's loading line reads as the host overview's.
  const loading = useDictionary().hostOverview.loading;
  switch (kind) {
    case "pinned-title":
      return (
        <div className="mb-[2px] flex h-[28px] items-end px-2 pb-1 text-[11px] uppercase tracking-wide text-kx-text-3" data-testid="sidebar-section-title">
          {text.pinned}
        </div>
      );
    case "ungrouped-title":
      return (
        <div
          className="mb-[2px] flex h-[28px] items-end px-2 pb-1 text-[11px] uppercase tracking-wide text-kx-text-3"
          data-folder-drop={ROOT_DROP}
          data-testid="sidebar-section-title"
        >
          {text.ungroupedTitle}
        </div>
      );
    case "empty":
      return (
        <div className="mb-[2px] flex h-[28px] items-center px-2 text-[12px] text-kx-text-3" data-testid="sidebar-empty">
          {text.emptyTitle}
        </div>
      );
    case "loading":
      return (
        <div className="mb-[2px] flex h-[28px] items-center px-2 text-[12px] text-kx-text-3" role="status" data-testid="sidebar-loading">
          {loading}
        </div>
      );
    case "no-matches":
      return (
        <div className="mb-[2px] flex h-[28px] items-center px-2 text-[12px] text-kx-text-3" data-testid="sidebar-no-matches">
          {text.noMatches}
        </div>
      );
  }
}

interface HoverButtonProps {
  label: string;
  /** Gets the button's box, for menus that open below it. */
  onPress(rect: DOMRect): void;
  testId: string;
  children: ReactNode;
}

/** A row's small action button, shown while the row is hovered or the button has focus. */
function HoverButton({ label, onPress, testId, children }: HoverButtonProps) {
  return (
    <button
      type="button"
      className="shrink-0 rounded-md p-0.5 text-kx-text-3 opacity-0 hover:text-kx-text-1 focus:opacity-100 group-hover:opacity-100"
      aria-label={label}
      title={label}
      onPointerDown={(event) => event.stopPropagation()}
      onClick={(event) => {
        event.stopPropagation();
        onPress(event.currentTarget.getBoundingClientRect());
      }}
      data-testid={testId}
    >
      {children}
    </button>
  );
}

