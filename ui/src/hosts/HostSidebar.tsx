// The host sidebar: navigation, the saved-host heading with the "New" menu, search and protocol
// filter, a notice line, and the list (pinned hosts, folder tree, ungrouped hosts) drawn as a
// window over flat rows so a large library stays quick. Hosts open with a click, Enter or a menu;
// they move by dragging onto a folder; deleting a host or a folder takes two steps.

import { Plus } from "lucide-react";
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { errorText, type FolderEntry, type HostEntry, type Protocol } from "../bridge";
import { copyToClipboard } from "../lib/clipboard";
import { ContextMenu } from "../components/ContextMenu";
import type { MenuItem } from "../components/menuItems";
import { useDictionary } from "../stores/useDictionary";
import { isMacPlatform } from "../lib/platform";
import { useTimer } from "../lib/useTimer";
import { fixedRange, useViewport } from "../lib/windowing";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore } from "../stores/tabStore";
import { shortcutLabels } from "../models/shortcuts";
import { connectedHostIds, copiedAddress, hostsInFolderTree } from "../models/hostDisplay";
import { readPinnedHosts, togglePinned, writePinnedHosts } from "./pinnedHosts";
import { SidebarHeader } from "./SidebarHeader";
import { FolderRow, HostRow, NewFolderRow, TextRow } from "./SidebarRowViews";
import { folderMenuItems, hostMenuItems, rootMenuItems } from "./sidebarMenus";
import { buildSidebarRows, createNarrowingFilter, indexLibrary, ROOT_DROP, type SidebarRow } from "./sidebarRows";
import { useHostDrag } from "./useHostDrag";

export { DRAG_THRESHOLD_PX } from "./useHostDrag";

export const SIDEBAR_ROW_HEIGHT = 30;
/** Rows drawn beyond the visible ones on each side: a page, so paging and fast scrolling show no gaps. */
const OVERSCAN_ROWS = 24;
export const NOTICE_MS = 2600;
export const ARMED_DELETE_MS = 2800;
/** Clicks in the list this soon after a click opened a host belong to that double-click. */
export const DOUBLE_CLICK_MS = 400;

export interface HostSidebarProps {
  width?: number;
  overviewShown: boolean;
  onAddHost(folderId: string | null, protocol: Protocol): void;
  onEditHost(host: HostEntry): void;
  onOpenQuickConnect(): void;
  onShowHosts(): void;
  onOpenWorkspaces?(): void;
  onOpenGuide?(): void;
  /** Resolves true when the link reached the clipboard. */
  onCopyLaunchLink(host: HostEntry): Promise<boolean>;
}

interface MenuState {
  x: number;
  y: number;
  items: MenuItem[];
}

export function HostSidebar(props: HostSidebarProps) {
  const t = useDictionary();
  const text = t.hostSidebar;
  const hosts = useHostLibrary((state) => state.hosts);
  const folders = useHostLibrary((state) => state.folders);
  const query = useHostLibrary((state) => state.searchQuery);
  const filter = useHostLibrary((state) => state.selectedProtocolFilter);
  const loading = useHostLibrary((state) => state.loading);
  // The field follows every key at once; the list follows when filtering has caught up, and a
  // newer key interrupts a filtering still under way.
  const listQuery = useDeferredValue(query);
  const listFilter = useDeferredValue(filter);
  const tabs = useTabStore((state) => state.tabs);
  const activeTabId = useTabStore((state) => state.activeTabId);
  const activeTab = tabs.find((tab) => tab.id === activeTabId) ?? null;

  const [pins, setPins] = useState<string[]>(readPinnedHosts);
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const [newFolder, setNewFolder] = useState<{ parent: string; text: string } | null>(null);
  const [rename, setRename] = useState<{ id: string; text: string } | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [armedHost, setArmedHost] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const viewport = useViewport(listRef);
  const { drag, pressHost, ignoreClicksUntil } = useHostDrag((host, folderId) => moveHost(host, folderId));
  const noticeTimer = useTimer();
  const armTimer = useTimer();

  const index = useMemo(() => indexLibrary(hosts, folders, text.ungroupedTitle), [hosts, folders, text.ungroupedTitle]);
  const filterLibrary = useMemo(() => createNarrowingFilter(), []);
  // The search texts are built once the list is drawn, so the first keystroke does not pay for them.
  useEffect(() => {
    const handle = setTimeout(() => index.texts(), 0);
    return () => clearTimeout(handle);
  }, [index]);
  const model = useMemo(
    () =>
      buildSidebarRows(
        {
          hosts,
          folders,
          query: listQuery,
          filter: listFilter,
          pins,
          collapsed,
          newFolderParent: newFolder?.parent ?? null,
          ungroupedTitle: text.ungroupedTitle,
          loading,
        },
        index,
        filterLibrary,
      ),
    [hosts, folders, listQuery, listFilter, pins, collapsed, newFolder?.parent, text.ungroupedTitle, loading, index, filterLibrary],
  );
  const connected = useMemo(() => connectedHostIds(tabs), [tabs]);
  const pinnedSet = useMemo(() => new Set(pins), [pins]);
  const library = useHostLibrary.getState;

  const showNotice = useCallback(
    (message: string) => {
      setNotice(message);
      noticeTimer(() => setNotice(null), NOTICE_MS);
    },
    [noticeTimer],
  );
  const failed = useCallback((error: unknown) => showNotice(errorText(error)), [showNotice]);

  const expand = (folderId: string) => setCollapsed((current) => ({ ...current, [folderId]: false }));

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

  function openHostMenu(host: HostEntry, x: number, y: number) {
    const canSplitCurrent = activeTab !== null && activeTab.splitTree !== undefined && activeTab.viewMode !== "files";
    const items = hostMenuItems(
      text,
      { host, folders, pinned: pinnedSet.has(host.id), canSplitCurrent },
      {
        open: (view) => openHost(host, view),
        splitIntoCurrent: () => useTabStore.getState().splitActiveTabWithHost(host, "horizontal"),
        togglePin: () => togglePin(host),
        edit: () => props.onEditHost(host),
        clone: () =>
          library()
            .duplicateHost(host.id)
            .then((copy) => showNotice(text.clonedNotice(copy.label)), failed),
        copyAddress: () => {
          // A refused clipboard is not reported: there is nothing the user could do about it here.
          void copyToClipboard(copiedAddress(host));
          showNotice(text.copiedNotice);
        },
        copyLaunchLink: () =>
          props.onCopyLaunchLink(host).then((copied) => {
            if (copied) showNotice(text.launchLinkCopied);
          }, failed),
        moveTo: (folderId) => moveHost(host, folderId),
        remove: () => requestDeleteHost(host),
      },
    );
    setMenu({ x, y, items });
  }

  function openFolderMenu(folder: FolderEntry, x: number, y: number) {
    const inTree = hostsInFolderTree(folder.id, hosts, folders);
    const items = folderMenuItems(text, folder, inTree, {
      addHost: () => {
        expand(folder.id);
        props.onAddHost(folder.id, "ssh");
      },
      newSubfolder: () => {
        expand(folder.id);
        setNewFolder({ parent: folder.id, text: "" });
      },
      clusterSync: (set) => useTabStore.getState().openFolderClusterTab(folder.name, set, true),
      openAll: (set) => {
        for (const host of set) openHost(host);
      },
      rename: () => setRename({ id: folder.id, text: folder.name }),
      // A folder goes at once: its hosts and subfolders move up, nothing saved is lost.
      remove: () => library().deleteFolder(folder.id).catch(failed),
    });
    setMenu({ x, y, items });
  }

  function openRootMenu(x: number, y: number) {
    const items = rootMenuItems(text, folders.length > 0, shortcutLabels(isMacPlatform()).newLocalTab, {
      addHost: () => props.onAddHost(null, "ssh"),
      quickConnect: props.onOpenQuickConnect,
      openLocal: () => useTabStore.getState().openLocalTab(),
      newFolder: () => setNewFolder({ parent: "", text: "" }),
      importSshConfig: () =>
        library()
          .importSshConfig()
          .then(
            (imported) => showNotice(imported.length > 0 ? text.importedCount(imported.length) : text.importedNone),
            failed,
          ),
      expandAll: () => setCollapsed({}),
      collapseAll: () => setCollapsed(Object.fromEntries(folders.map((folder) => [folder.id, true]))),
    });
    setMenu({ x, y, items });
  }

  function commitNewFolder() {
    if (!newFolder) return;
    const name = newFolder.text.trim();
    const parent = newFolder.parent === "" ? null : newFolder.parent;
    setNewFolder(null);
    if (name === "") return;
    if (parent !== null) expand(parent);
    library().createFolder(name, parent).catch(failed);
  }

  // Enter commits and then the field's blur would commit again; the ref sees the first commit.
  const renameRef = useRef(rename);
  renameRef.current = rename;
  function commitRename() {
    const current = renameRef.current;
    if (!current) return;
    renameRef.current = null;
    const name = current.text.trim();
    const folder = folders.find((entry) => entry.id === current.id);
    setRename(null);
    if (name === "" || !folder || name === folder.name) return;
    library().renameFolder(folder.id, name).catch(failed);
  }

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

  const rows = model.rows;
  const { first, last } = fixedRange(rows.length, SIDEBAR_ROW_HEIGHT, viewport, OVERSCAN_ROWS);
  const activeHostId = activeTab?.hostId ?? null;
  const dropTarget = drag?.active ? drag.target : null;

  function renderRow(row: SidebarRow): ReactNode {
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
            onPointerDown={(event) => pressHost(host, event)}
            onOpen={() => onHostClick(host)}
            onKeyDown={(event) => onHostKeyDown(host, event)}
            onMenu={(x, y) => openHostMenu(host, x, y)}
            onConfirmDelete={() => requestDeleteHost(host)}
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
            onMenu={(x, y) => openFolderMenu(folder, x, y)}
            onAddHost={() => {
              expand(folder.id);
              props.onAddHost(folder.id, "ssh");
            }}
            onRenameText={(value) => setRename({ id: folder.id, text: value })}
            onRenameCommit={commitRename}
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
            onCommit={commitNewFolder}
            onCancel={() => setNewFolder(null)}
          />
        );
      default:
        return <TextRow kind={row.kind} text={text} />;
    }
  }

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
        query={query}
        filter={filter}
        notice={notice}
        overviewShown={props.overviewShown}
        onShowHosts={props.onShowHosts}
        onOpenWorkspaces={props.onOpenWorkspaces}
        onOpenGuide={props.onOpenGuide}
        onOpenNewMenu={(rect) => openRootMenu(rect.right + 4, rect.bottom + 4)}
        onQuery={(value) => library().setSearchQuery(value)}
        onFilter={(value) => library().setProtocolFilter(value)}
      />
      <div
        ref={listRef}
        className="relative min-h-0 flex-1 overflow-y-auto px-2 pb-2"
        onClickCapture={(event) => {
          // The first click of a double-click opens a host, and the tab strip that appears with
          // the first tab moves the rows; the second click must not act on whatever row slid
          // under the pointer. Not every source of clicks counts them, so time counts too.
          if (event.detail > 1 || performance.now() < ignoreClicksUntil.current) event.stopPropagation();
        }}
        data-folder-drop={ROOT_DROP}
        data-query={listQuery}
        data-testid="sidebar-list"
      >
        <div style={{ height: rows.length * SIDEBAR_ROW_HEIGHT, position: "relative" }}>
          {rows.slice(first, last).map((row, offset) => (
            <div
              key={row.key}
              className="absolute inset-x-0"
              style={{ top: (first + offset) * SIDEBAR_ROW_HEIGHT, height: SIDEBAR_ROW_HEIGHT, paddingBottom: 2 }}
            >
              {renderRow(row)}
            </div>
          ))}
        </div>
        {hosts.length === 0 && !loading ? (
          <div className="flex flex-col items-start gap-2 px-2 pt-1 text-[12px] text-kx-text-3">
            <p>{text.emptyDesc}</p>
            <button type="button" className="kx-btn h-7 px-2.5 text-[12px]" onClick={() => props.onAddHost(null, "ssh")} data-testid="sidebar-add-first-host">
              <Plus size={13} aria-hidden="true" />
              {text.addFirstHost}
            </button>
          </div>
        ) : null}
        {drag?.active && model.needsRootDropZone ? (
          <div
            className={`mt-2 flex h-10 items-center justify-center rounded-lg border border-dashed text-[12px] text-kx-text-3${
              dropTarget === ROOT_DROP ? " border-kx-sky-border bg-kx-sky-bg" : " border-kx-border"
            }`}
            data-folder-drop={ROOT_DROP}
            data-testid="sidebar-root-drop"
          >
            {text.ungroupedTitle}
          </div>
        ) : null}
      </div>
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
      {menu ? <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} testId="sidebar-menu" /> : null}
    </div>
  );
}
