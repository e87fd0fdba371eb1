// The host sidebar: navigation, the saved-host heading with the "New" menu, search and protocol
// filter, a notice line, and the list (pinned hosts, folder tree, ungrouped hosts) drawn as a
// window over flat rows so a large library stays quick. Hosts open with a click, Enter or a menu;
// they move by dragging onto a folder; deleting a host or a folder takes two steps.

import { ChevronDown, ChevronRight, Compass, Ellipsis, Folder, FolderOpen, Layers, Plus, Route, Search, Server, Terminal } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { errorText, type FolderEntry, type HostEntry, type Protocol } from "../bridge";
import { copyToClipboard } from "../app/LaunchLinkDialog";
import { ContextMenu } from "../components/ContextMenu";
import type { MenuItem } from "../components/menuItems";
import { useDictionary } from "../i18n/useDictionary";
import { isMacPlatform } from "../lib/platform";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore } from "../stores/tabStore";
import { shortcutLabels } from "../tabs/shortcuts";
import { addressLabel, connectedHostIds, copiedAddress, hostRoute, hostsInFolderTree, PROTOCOL_FILTERS, type ProtocolFilter } from "./hostDisplay";
import { readPinnedHosts, togglePinned, writePinnedHosts } from "./pinnedHosts";
import { folderMenuItems, hostMenuItems, rootMenuItems } from "./sidebarMenus";
import { buildSidebarRows, createNarrowingFilter, indexLibrary, ROOT_DROP, type SidebarRow } from "./sidebarRows";

export const SIDEBAR_ROW_HEIGHT = 30;
/** Rows drawn beyond the visible ones on each side, so fast scrolling shows no gaps. */
const OVERSCAN_ROWS = 12;
/** Rows drawn while the list's height is not known yet (first paint, tests without layout). */
const UNMEASURED_ROWS = 80;
export const NOTICE_MS = 2600;
export const ARMED_DELETE_MS = 2800;
/** A press that moves less than this is a click. */
export const DRAG_THRESHOLD_PX = 6;
const CLICK_AFTER_DRAG_IGNORED_MS = 50;
/** Clicks in the list this soon after a click opened a host belong to that double-click. */
export const DOUBLE_CLICK_MS = 400;
const FOLDER_INDENT_PX = 10;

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

interface DragState {
  host: HostEntry;
  startX: number;
  startY: number;
  x: number;
  y: number;
  active: boolean;
  target: string | null;
}

interface MenuState {
  x: number;
  y: number;
  items: MenuItem[];
}

function dropTargetAt(x: number, y: number): string | null {
  const element = document.elementFromPoint(x, y);
  const marked = element instanceof Element ? element.closest<HTMLElement>("[data-folder-drop]") : null;
  return marked?.dataset.folderDrop ?? null;
}

/** Runs `fn` once after `ms`; a newer call replaces the pending one. Cleared on unmount. */
function useTimer() {
  const handle = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (handle.current !== null) clearTimeout(handle.current);
  }, []);
  return useCallback((fn: () => void, ms: number) => {
    if (handle.current !== null) clearTimeout(handle.current);
    handle.current = setTimeout(() => {
      handle.current = null;
      fn();
    }, ms);
  }, []);
}

export function HostSidebar(props: HostSidebarProps) {
  const t = useDictionary();
  const text = t.hostSidebar;
  const hosts = useHostLibrary((state) => state.hosts);
  const folders = useHostLibrary((state) => state.folders);
  const query = useHostLibrary((state) => state.searchQuery);
  const filter = useHostLibrary((state) => state.selectedProtocolFilter);
  const tabs = useTabStore((state) => state.tabs);
  const activeTabId = useTabStore((state) => state.activeTabId);
  const activeTab = tabs.find((tab) => tab.id === activeTabId) ?? null;

  const [pins, setPins] = useState<string[]>(readPinnedHosts);
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const [newFolder, setNewFolder] = useState<{ parent: string; text: string } | null>(null);
  const [rename, setRename] = useState<{ id: string; text: string } | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [armedHost, setArmedHost] = useState<string | null>(null);
  const [armedFolder, setArmedFolder] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [drag, setDrag] = useState<DragState | null>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 0 });
  const listRef = useRef<HTMLDivElement>(null);
  const ignoreClicksUntil = useRef(0);
  const noticeTimer = useTimer();
  const armTimer = useTimer();
  const folderArmTimer = useTimer();

  const index = useMemo(() => indexLibrary(hosts, folders, text.ungroupedTitle), [hosts, folders, text.ungroupedTitle]);
  const filterLibrary = useMemo(() => createNarrowingFilter(), []);
  // The search texts are built once the list is drawn, so the first keystroke does not pay for them.
  useEffect(() => {
    const handle = setTimeout(() => index.search(), 0);
    return () => clearTimeout(handle);
  }, [index]);
  const model = useMemo(
    () =>
      buildSidebarRows(
        {
          hosts,
          folders,
          query,
          filter,
          pins,
          collapsed,
          newFolderParent: newFolder?.parent ?? null,
          ungroupedTitle: text.ungroupedTitle,
        },
        index,
        filterLibrary,
      ),
    [hosts, folders, query, filter, pins, collapsed, newFolder?.parent, text.ungroupedTitle, index, filterLibrary],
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

  // Keeps the drawn window of rows in step with the list's scroll position and size.
  useEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const measure = () => setScroll({ top: list.scrollTop, height: list.clientHeight });
    measure();
    list.addEventListener("scroll", measure, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(list);
    return () => {
      list.removeEventListener("scroll", measure);
      observer?.disconnect();
    };
  }, []);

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

  function requestDeleteFolder(folder: FolderEntry) {
    if (armedFolder === folder.id) {
      setArmedFolder(null);
      library().deleteFolder(folder.id).catch(failed);
      return;
    }
    setArmedFolder(folder.id);
    showNotice(text.armedFolderNotice);
    folderArmTimer(() => setArmedFolder(null), ARMED_DELETE_MS);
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
      remove: () => requestDeleteFolder(folder),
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

  // Dragging: a press records the host; window-level moves decide when it becomes a drag and
  // what lies under the pointer; the release moves the host when the target differs.
  const dragRef = useRef<DragState | null>(null);
  dragRef.current = drag;
  const dragging = drag !== null;
  useEffect(() => {
    if (!dragging) return;
    function onMove(event: globalThis.PointerEvent) {
      const current = dragRef.current;
      if (!current) return;
      const active = current.active || Math.hypot(event.clientX - current.startX, event.clientY - current.startY) >= DRAG_THRESHOLD_PX;
      setDrag({ ...current, x: event.clientX, y: event.clientY, active, target: active ? dropTargetAt(event.clientX, event.clientY) : null });
    }
    function onEnd(event: globalThis.PointerEvent) {
      const current = dragRef.current;
      setDrag(null);
      if (!current || !current.active) return;
      ignoreClicksUntil.current = performance.now() + CLICK_AFTER_DRAG_IGNORED_MS;
      const target = event.type === "pointerup" ? dropTargetAt(event.clientX, event.clientY) : null;
      if (target === null) return;
      const folderId = target === ROOT_DROP ? null : target;
      if (folderId !== current.host.folderId) moveHost(current.host, folderId);
    }
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onEnd);
    window.addEventListener("pointercancel", onEnd);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onEnd);
      window.removeEventListener("pointercancel", onEnd);
    };
    // The listeners read the live state through the ref; they only need installing per drag
    // (moveHost reaches the store and state setters only, which do not change between renders).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dragging]);

  function onHostPointerDown(host: HostEntry, event: PointerEvent<HTMLElement>) {
    if (event.button !== 0) return;
    setDrag({ host, startX: event.clientX, startY: event.clientY, x: event.clientX, y: event.clientY, active: false, target: null });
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
  const measured = scroll.height > 0;
  const first = measured ? Math.max(0, Math.floor(scroll.top / SIDEBAR_ROW_HEIGHT) - OVERSCAN_ROWS) : 0;
  const last = measured
    ? Math.min(rows.length, Math.ceil((scroll.top + scroll.height) / SIDEBAR_ROW_HEIGHT) + OVERSCAN_ROWS)
    : Math.min(rows.length, UNMEASURED_ROWS);
  const activeHostId = activeTab?.hostId ?? null;
  const dropTarget = drag?.active ? drag.target : null;

  function renderHost(row: Extract<SidebarRow, { kind: "host" }>): ReactNode {
    const { host } = row;
    const route = hostRoute(host);
    const armed = armedHost === host.id;
    const dragging = drag?.active === true && drag.host.id === host.id;
    return (
      <div
        role="button"
        tabIndex={0}
        className={`group flex h-full items-center gap-2 rounded-lg px-2 text-[12.5px] outline-none hover:bg-kx-hover focus-visible:bg-kx-hover${
          host.id === activeHostId ? " bg-kx-subtle text-kx-text-1" : " text-kx-text-2"
        }${dragging ? " opacity-40" : ""}`}
        style={{ paddingLeft: 8 + row.depth * FOLDER_INDENT_PX }}
        title={`${host.label} · ${addressLabel(host)}`}
        onPointerDown={(event) => onHostPointerDown(host, event)}
        onClick={() => onHostClick(host)}
        onKeyDown={(event) => onHostKeyDown(host, event)}
        onContextMenu={(event) => {
          event.preventDefault();
          event.stopPropagation();
          openHostMenu(host, event.clientX, event.clientY);
        }}
        data-testid="sidebar-host"
        data-host-id={host.id}
        data-pinned={row.pinned ? "true" : undefined}
        {...(row.drop !== null ? { "data-folder-drop": row.drop } : {})}
      >
        {host.protocol === "ssh" ? (
          <Terminal size={14} className="shrink-0" style={{ color: host.colorTag ?? undefined }} aria-hidden="true" />
        ) : (
          <FolderOpen size={14} className="shrink-0" style={{ color: host.colorTag ?? undefined }} aria-hidden="true" />
        )}
        <span className="min-w-0 flex-1 truncate" data-testid="sidebar-host-label">
          {host.label}
        </span>
        {route !== null ? (
          <Route size={12} className="shrink-0 text-kx-text-3" aria-label={text.routed} role="img" data-testid="sidebar-host-routed" />
        ) : null}
        {connected.has(host.id) ? (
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
              requestDeleteHost(host);
            }}
            data-testid="sidebar-host-confirm-delete"
          >
            {text.confirmRemoveHost}
          </button>
        ) : (
          <HoverButton label={text.hostMenu} onPress={(rect) => openHostMenu(host, rect.left, rect.bottom + 4)} testId="sidebar-host-actions">
            <Ellipsis size={14} aria-hidden="true" />
          </HoverButton>
        )}
      </div>
    );
  }

  function renderFolder(row: Extract<SidebarRow, { kind: "folder" }>): ReactNode {
    const { folder } = row;
    const renaming = rename?.id === folder.id;
    const armed = armedFolder === folder.id;
    return (
      <div
        role="button"
        tabIndex={0}
        aria-expanded={row.expanded}
        className={`group flex h-full items-center gap-1.5 rounded-lg px-2 text-[12.5px] text-kx-text-2 outline-none hover:bg-kx-hover focus-visible:bg-kx-hover${
          dropTarget === folder.id ? " bg-kx-sky-bg ring-1 ring-kx-sky-border" : ""
        }`}
        style={{ paddingLeft: 6 + row.depth * FOLDER_INDENT_PX }}
        onClick={() => {
          if (renaming) return;
          setCollapsed((current) => ({ ...current, [folder.id]: row.expanded }));
        }}
        onKeyDown={(event) => {
          if (event.target !== event.currentTarget || renaming) return;
          if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            setCollapsed((current) => ({ ...current, [folder.id]: row.expanded }));
          }
        }}
        onContextMenu={(event) => {
          event.preventDefault();
          event.stopPropagation();
          openFolderMenu(folder, event.clientX, event.clientY);
        }}
        data-folder-drop={folder.id}
        data-testid="sidebar-folder"
        data-folder-id={folder.id}
      >
        {row.expanded ? <ChevronDown size={13} aria-hidden="true" /> : <ChevronRight size={13} aria-hidden="true" />}
        <Folder size={14} className="shrink-0 text-kx-text-3" aria-hidden="true" />
        {renaming ? (
          <input
            autoFocus
            className="kx-field h-6 min-w-0 flex-1 px-1.5"
            value={rename.text}
            maxLength={200}
            onClick={(event) => event.stopPropagation()}
            onChange={(event) => setRename({ id: folder.id, text: event.target.value })}
            onKeyDown={(event) => {
              event.stopPropagation();
              if (event.key === "Enter") commitRename();
              if (event.key === "Escape") setRename(null);
            }}
            onBlur={commitRename}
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
        {armed ? (
          <button
            type="button"
            className="shrink-0 rounded-md bg-kx-rose-bg px-1.5 text-[11px] text-kx-rose-text"
            onClick={(event) => {
              event.stopPropagation();
              requestDeleteFolder(folder);
            }}
            aria-label={text.confirmRemoveFolder}
            title={text.confirmRemoveFolder}
            data-testid="sidebar-folder-confirm-delete"
          >
            {text.confirmRemoveHost}
          </button>
        ) : (
          <>
            <HoverButton
              label={text.addHostInFolder}
              onPress={() => {
                expand(folder.id);
                props.onAddHost(folder.id, "ssh");
              }}
              testId="sidebar-folder-add-host"
            >
              <Plus size={13} aria-hidden="true" />
            </HoverButton>
            <HoverButton
              label={text.folderMenu}
              onPress={(rect) => openFolderMenu(folder, rect.left, rect.bottom + 4)}
              testId="sidebar-folder-actions"
            >
              <Ellipsis size={13} aria-hidden="true" />
            </HoverButton>
          </>
        )}
      </div>
    );
  }

  function renderRow(row: SidebarRow): ReactNode {
    switch (row.kind) {
      case "host":
        return renderHost(row);
      case "folder":
        return renderFolder(row);
      case "pinned-title":
        return <div className="flex h-full items-end px-2 pb-1 text-[11px] uppercase tracking-wide text-kx-text-3">{text.pinned}</div>;
      case "ungrouped-title":
        return (
          <div className="flex h-full items-end px-2 pb-1 text-[11px] uppercase tracking-wide text-kx-text-3" data-folder-drop={ROOT_DROP}>
            {text.ungroupedTitle}
          </div>
        );
      case "new-folder":
        return (
          <div className="flex h-full items-center gap-1 pr-1" style={{ paddingLeft: 6 + row.depth * FOLDER_INDENT_PX }}>
            <input
              autoFocus
              className="kx-field h-6 min-w-0 flex-1 px-1.5"
              placeholder={text.folderNamePlaceholder}
              value={newFolder?.text ?? ""}
              maxLength={200}
              onChange={(event) => setNewFolder((current) => (current ? { ...current, text: event.target.value } : current))}
              onKeyDown={(event) => {
                event.stopPropagation();
                if (event.key === "Enter") commitNewFolder();
                if (event.key === "Escape") setNewFolder(null);
              }}
              data-testid="sidebar-new-folder-input"
            />
            <button type="button" className="kx-btn h-6 px-2 text-[11px]" onClick={commitNewFolder} data-testid="sidebar-new-folder-ok">
              {text.createFolder}
            </button>
          </div>
        );
      case "empty":
        return (
          <div className="flex h-full items-center px-2 text-[12px] text-kx-text-3" data-testid="sidebar-empty">
            {text.emptyTitle}
          </div>
        );
      case "no-matches":
        return (
          <div className="flex h-full items-center px-2 text-[12px] text-kx-text-3" data-testid="sidebar-no-matches">
            {text.noMatches}
          </div>
        );
    }
  }

  const navButton = (label: string, icon: ReactNode, onClick: (() => void) | undefined, testId: string, current = false) => (
    <button
      type="button"
      className={`flex h-8 w-full items-center gap-2 rounded-lg px-2 text-[12.5px] hover:bg-kx-hover disabled:opacity-50${
        current ? " bg-kx-subtle text-kx-text-1" : " text-kx-text-2"
      }`}
      aria-current={current ? "page" : undefined}
      disabled={!onClick}
      onClick={onClick}
      data-testid={testId}
    >
      {icon}
      {label}
    </button>
  );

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
      <nav aria-label={text.navigation} className="flex flex-col gap-0.5 border-b border-kx-border-subtle p-2">
        {navButton(text.hosts, <Server size={14} aria-hidden="true" />, props.onShowHosts, "sidebar-nav-hosts", props.overviewShown)}
        {navButton(text.workspaces, <Layers size={14} aria-hidden="true" />, props.onOpenWorkspaces, "sidebar-nav-workspaces")}
        {navButton(text.guide, <Compass size={14} aria-hidden="true" />, props.onOpenGuide, "sidebar-nav-guide")}
      </nav>
      <div className="flex flex-col gap-2 p-2">
        <div className="flex items-center justify-between px-1">
          <span className="text-[11.5px] font-medium text-kx-text-2">
            {text.saved} <span className="text-kx-text-3" data-testid="sidebar-host-total">{hosts.length}</span>
          </span>
          <button
            type="button"
            className="kx-text-btn h-7"
            aria-haspopup="menu"
            onClick={(event) => {
              const rect = event.currentTarget.getBoundingClientRect();
              openRootMenu(rect.right + 4, rect.bottom + 4);
            }}
            data-testid="sidebar-new"
          >
            <Plus size={13} aria-hidden="true" />
            {text.createMenuBtn}
          </button>
        </div>
        <div className="flex gap-1.5">
          <label className="relative min-w-0 flex-1">
            <Search size={13} className="pointer-events-none absolute left-2 top-2.5 text-kx-text-3" aria-hidden="true" />
            <input
              type="search"
              className="kx-field h-8 pl-7"
              placeholder={text.filterPlaceholder}
              aria-label={text.filterPlaceholder}
              value={query}
              onChange={(event) => library().setSearchQuery(event.target.value)}
              data-testid="sidebar-search"
            />
          </label>
          <select
            className="kx-select h-8 w-[92px] shrink-0"
            aria-label={text.protocol}
            value={filter}
            onChange={(event) => library().setProtocolFilter(event.target.value as ProtocolFilter)}
            data-testid="sidebar-protocol-filter"
          >
            {PROTOCOL_FILTERS.map((value) => (
              <option key={value} value={value}>
                {value === "all" ? text.filterAll : value === "ssh" ? "SSH" : "FTP/S"}
              </option>
            ))}
          </select>
        </div>
        {notice !== null ? (
          <p role="status" className="break-words px-1 text-[11.5px] text-kx-sky-text" data-testid="sidebar-notice">
            {notice}
          </p>
        ) : null}
      </div>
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
        {hosts.length === 0 ? (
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
