// The host sidebar: navigation, the saved-host heading with the "New" menu, search and protocol
// filter, a notice line, and the list (pinned hosts, folder tree, ungrouped hosts) drawn as a
// window over flat rows so a large library stays quick. Hosts open with a click, Enter or a menu;
// they move by dragging onto a folder; deleting a host takes two steps, a folder one click. The
// parts live beside it: the list (SidebarList, which works out its rows with useSidebarModel), the
// menus (useSidebarMenus) and the folder fields (useFolderEdits).

import { memo, useCallback, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { errorText, type HostEntry } from "../bridge";
import { ContextMenu } from "../components/ContextMenu";
import { useDictionary } from "../stores/useDictionary";
import { useTimer } from "../lib/useTimer";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore } from "../stores/tabStore";
import { connectedHostIds } from "../models/hostDisplay";
import { readPinnedHosts, togglePinned, writePinnedHosts } from "./pinnedHosts";
import { SidebarHeader } from "./SidebarHeader";
import { SidebarList } from "./SidebarList";
import { FolderRow, HostRow, NewFolderRow, TextRow } from "./SidebarRowViews";
import { ROOT_DROP, type SidebarRow } from "./sidebarRows";
import { useFolderEdits } from "./useFolderEdits";
import { useHostDrag } from "./useHostDrag";
import { useSidebarMenus, type SidebarMenuActions } from "./useSidebarMenus";
import type { SidebarView } from "./useSidebarModel";

export { DRAG_THRESHOLD_PX } from "./useHostDrag";
export { SIDEBAR_ROW_HEIGHT } from "./SidebarList";

export const NOTICE_MS = 2600;
export const ARMED_DELETE_MS = 2800;
/** Clicks in the list this soon after a click opened a host belong to that double-click. */
export const DOUBLE_CLICK_MS = 400;

export interface HostSidebarProps extends SidebarMenuActions {
  width?: number;
  overviewShown: boolean;
  onShowHosts(): void;
  onOpenWorkspaces?(): void;
  onOpenGuide?(): void;
}

export function HostSidebar(props: HostSidebarProps) {
  const t = useDictionary();
  const text = t.hostSidebar;
  const hosts = useHostLibrary((state) => state.hosts);
  const folders = useHostLibrary((state) => state.folders);
  const loading = useHostLibrary((state) => state.loading);
  const tabs = useTabStore((state) => state.tabs);
  const activeTabId = useTabStore((state) => state.activeTabId);
  const activeTab = tabs.find((tab) => tab.id === activeTabId) ?? null;

  const [pins, setPins] = useState<string[]>(readPinnedHosts);
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const [notice, setNotice] = useState<string | null>(null);
  const [armedHost, setArmedHost] = useState<string | null>(null);
  const { drag, pressHost, ignoreClicksUntil } = useHostDrag((host, folderId) => moveHost(host, folderId));
  const noticeTimer = useTimer();
  const armTimer = useTimer();

  const showNotice = useCallback(
    (message: string) => {
      setNotice(message);
      noticeTimer(() => setNotice(null), NOTICE_MS);
    },
    [noticeTimer],
  );
  const failed = useCallback((error: unknown) => showNotice(errorText(error)), [showNotice]);
  const expand = (folderId: string) => setCollapsed((current) => ({ ...current, [folderId]: false }));
  const { newFolder, setNewFolder, rename, setRename, commitNewFolder, commitRename } = useFolderEdits(folders, expand, failed);

  const view: SidebarView = {
    hosts,
    folders,
    loading,
    pins,
    collapsed,
    newFolderParent: newFolder?.parent ?? null,
    ungroupedTitle: text.ungroupedTitle,
  };
  const connected = useMemo(() => connectedHostIds(tabs), [tabs]);
  const pinnedSet = useMemo(() => new Set(pins), [pins]);
  const library = useHostLibrary.getState;

  function openHost(host: HostEntry, view?: "split" | "terminal" | "files") {
    useTabStore.getState().openHostTab(host, view);
  }

  function togglePin(host: HostEntry) {
    const next = togglePinned(pins, host.id);
    try {
      writePinnedHosts(next);
    } catch (error) {
      failed(error);
      return;
    }
    setPins(next);
  }

  function requestDeleteHost(host: HostEntry) {
    if (armedHost === host.id) {
      setArmedHost(null);
      library().deleteHost(host.id).catch(failed);
      return;
    }
    setArmedHost(host.id);
    armTimer(() => setArmedHost(null), ARMED_DELETE_MS);
  }

  function moveHost(host: HostEntry, folderId: string | null) {
    library()
      .moveHostToFolder(host.id, folderId)
      .then(() => {
        if (folderId !== null) expand(folderId);
      })
      .catch(failed);
  }

  const { menu, closeMenu, openHostMenu, openFolderMenu, openRootMenu } = useSidebarMenus({
    text,
    props,
    hosts,
    folders,
    activeTab,
    pinned: pinnedSet,
    openHost,
    togglePin,
    moveHost,
    requestDeleteHost,
    expand,
    setCollapsed,
    startNewFolder: (parent) => setNewFolder({ parent, text: "" }),
    startRename: (folder) => setRename({ id: folder.id, text: folder.name }),
    showNotice,
    failed,
  });

  function onHostClick(host: HostEntry) {
    if (performance.now() < ignoreClicksUntil.current) return;
    ignoreClicksUntil.current = performance.now() + DOUBLE_CLICK_MS;
    openHost(host);
  }

  function onHostKeyDown(host: HostEntry, event: KeyboardEvent<HTMLElement>) {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter") {
      event.preventDefault();
      openHost(host);
    } else if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      const rect = event.currentTarget.getBoundingClientRect();
      openHostMenu(host, rect.left + 24, rect.bottom);
    }
  }

  const activeHostId = activeTab?.hostId ?? null;
  const dropTarget = drag?.active ? drag.target : null;

  // A row is drawn again only when its row or its look changed: a search answer that keeps the
  // rows in view, or a change to one row, redraws no other row. Its handlers reach this render's
  // functions through `latest`, so a row drawn earlier never acts on an earlier state.
  const latest = useRef<RowActions | null>(null);
  latest.current = {
    pressHost,
    onHostClick,
    onHostKeyDown,
    openHostMenu,
    requestDeleteHost,
    openFolderMenu,
    addHostTo: (folderId) => {
      expand(folderId);
      props.onAddHost(folderId, "ssh");
    },
    commitRename,
    commitNewFolder,
  };
  const act = () => latest.current!;

  function drawRow(row: SidebarRow): ReactNode {
    switch (row.kind) {
      case "host": {
        const { host } = row;
        return (
          <HostRow
            row={row}
            text={text}
            active={host.id === activeHostId}
            connected={connected.has(host.id)}
            armed={armedHost === host.id}
            dragged={drag?.active === true && drag.host.id === host.id}
            onPointerDown={(event) => act().pressHost(host, event)}
            onOpen={() => act().onHostClick(host)}
            onKeyDown={(event) => act().onHostKeyDown(host, event)}
            onMenu={(x, y) => act().openHostMenu(host, x, y)}
            onConfirmDelete={() => act().requestDeleteHost(host)}
          />
        );
      }
      case "folder": {
        const { folder } = row;
        return (
          <FolderRow
            row={row}
            text={text}
            renameText={rename?.id === folder.id ? rename.text : null}
            dropTarget={dropTarget === folder.id}
            onToggle={() => setCollapsed((current) => ({ ...current, [folder.id]: row.expanded }))}
            onMenu={(x, y) => act().openFolderMenu(folder, x, y)}
            onAddHost={() => act().addHostTo(folder.id)}
            onRenameText={(value) => setRename({ id: folder.id, text: value })}
            onRenameCommit={() => act().commitRename()}
            onRenameCancel={() => setRename(null)}
          />
        );
      }
      case "new-folder":
        return (
          <NewFolderRow
            text={text}
            depth={row.depth}
            value={newFolder?.text ?? ""}
            onChange={(value) => setNewFolder((current) => (current ? { ...current, text: value } : current))}
            onCommit={() => act().commitNewFolder()}
            onCancel={() => setNewFolder(null)}
          />
        );
      default:
        return <TextRow kind={row.kind} text={text} />;
    }
  }

  /** What a row's drawing depends on besides the row and the dictionary. */
  function lookOf(row: SidebarRow): string {
    switch (row.kind) {
      case "host": {
        const id = row.host.id;
        const dragged = drag?.active === true && drag.host.id === id;
        return [id === activeHostId, connected.has(id), armedHost === id, dragged].join();
      }
      case "folder":
        return JSON.stringify([rename?.id === row.folder.id ? rename.text : null, dropTarget === row.folder.id]);
      case "new-folder":
        return newFolder?.text ?? "";
      default:
        return "";
    }
  }

  const renderRow = (row: SidebarRow) => <DrawnRow key={row.key} row={row} look={lookOf(row)} text={text} draw={drawRow} />;

  return (
    <div
      className="flex min-h-0 flex-1 flex-col"
      style={props.width !== undefined ? { width: props.width } : undefined}
      onContextMenu={(event) => {
        event.preventDefault();
        openRootMenu(event.clientX, event.clientY);
      }}
      data-testid="sidebar-body"
    >
      <SidebarHeader
        text={text}
        hostCount={loading && hosts.length === 0 ? null : hosts.length}
        notice={notice}
        overviewShown={props.overviewShown}
        onShowHosts={props.onShowHosts}
        onOpenWorkspaces={props.onOpenWorkspaces}
        onOpenGuide={props.onOpenGuide}
        onOpenNewMenu={(rect) => openRootMenu(rect.right + 4, rect.bottom + 4)}
      />
      <SidebarList
        text={text}
        view={view}
        renderRow={renderRow}
        ignoreClicksUntil={ignoreClicksUntil}
        empty={hosts.length === 0 && !loading}
        onAddFirstHost={() => props.onAddHost(null, "ssh")}
        dragging={drag?.active ? { onRoot: dropTarget === ROOT_DROP } : null}
      />
      {drag?.active ? (
        <div
          className="pointer-events-none fixed z-[90] flex items-center gap-2 rounded-lg border border-kx-border bg-kx-popover px-2 py-1 text-[12px] shadow-lg"
          style={{ left: drag.x + 12, top: drag.y + 12 }}
          data-testid="sidebar-drag-badge"
        >
          <span className="h-2 w-2 rounded-full" style={{ background: drag.host.colorTag ?? undefined }} />
          <span>{drag.host.label}</span>
          <span className="text-kx-text-3">{drag.host.host}</span>
        </div>
      ) : null}
      {menu ? <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={closeMenu} testId="sidebar-menu" /> : null}
    </div>
  );
}

interface RowActions {
  pressHost: ReturnType<typeof useHostDrag>["pressHost"];
  onHostClick(host: HostEntry): void;
  onHostKeyDown(host: HostEntry, event: KeyboardEvent<HTMLElement>): void;
  openHostMenu(host: HostEntry, x: number, y: number): void;
  requestDeleteHost(host: HostEntry): void;
  openFolderMenu: ReturnType<typeof useSidebarMenus>["openFolderMenu"];
  addHostTo(folderId: string): void;
  commitRename(): void;
  commitNewFolder(): void;
}

interface DrawnRowProps {
  row: SidebarRow;
  look: string;
  text: unknown;
  draw(row: SidebarRow): ReactNode;
}

/** Rows built for another answer are the same row when every field is the same (host, depth, count…). */
function sameRow(a: SidebarRow, b: SidebarRow): boolean {
  if (a === b) return true;
  const fields = Object.keys(a) as (keyof SidebarRow)[];
  return fields.length === Object.keys(b).length && fields.every((field) => a[field] === b[field]);
}

const DrawnRow = memo(
  function DrawnRow({ row, draw }: DrawnRowProps) {
    return <>{draw(row)}</>;
  },
  (before, after) => sameRow(before.row, after.row) && before.look === after.look && before.text === after.text,
);
