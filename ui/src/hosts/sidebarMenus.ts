// The sidebar's three context menus (host, folder, root) as menu entries. Which entries show
// depends only on the arguments, so the rules are tested without drawing the sidebar.

import type { FolderEntry, HostEntry } from "../bridge";
import type { MenuItem } from "../components/menuItems";
import type { LocaleDictionary } from "../i18n/dictionary";

/** How many folders the host menu offers to move to. */
export const MOVE_TARGETS_SHOWN = 6;

type Texts = LocaleDictionary["hostSidebar"];

export interface HostMenuActions {
  open(view: "split" | "terminal" | "files"): void;
  splitIntoCurrent(): void;
  togglePin(): void;
  edit(): void;
  clone(): void;
  copyAddress(): void;
  copyLaunchLink(): void;
  moveTo(folderId: string | null): void;
  remove(): void;
}

export interface HostMenuInput {
  host: HostEntry;
  folders: readonly FolderEntry[];
  pinned: boolean;
  /** The active tab has panes and does not show files only. */
  canSplitCurrent: boolean;
}

export function hostMenuItems(t: Texts, input: HostMenuInput, act: HostMenuActions): MenuItem[] {
  const { host } = input;
  const ssh = host.protocol === "ssh";
  const items: MenuItem[] = [{ id: "header", kind: "header", label: host.label }];
  if (ssh) {
    items.push(
      { id: "open-split", label: t.ctxOpenSplit, onSelect: () => act.open("split") },
      { id: "open-term", label: t.ctxOpenTermOnly, onSelect: () => act.open("terminal") },
      { id: "open-files", label: t.ctxOpenFilesOnly, onSelect: () => act.open("files") },
    );
    if (input.canSplitCurrent) items.push({ id: "split-current", label: t.ctxSplitIntoCurrent, onSelect: act.splitIntoCurrent });
  } else {
    items.push({ id: "open-ftp", label: t.ctxOpenFilesOnly, onSelect: () => act.open("files") });
  }
  items.push(
    { id: "divider-pin", kind: "divider" },
    { id: "pin-host", label: input.pinned ? t.unpin : t.pin, onSelect: act.togglePin },
    { id: "edit-host", label: t.editHost, onSelect: act.edit },
    { id: "clone-host", label: t.ctxDuplicateHost, onSelect: act.clone },
    { id: "copy-addr", label: t.ctxCopyAddress, onSelect: act.copyAddress },
  );
  if (ssh) items.push({ id: "copy-launch-link", label: t.copyLaunchLink, onSelect: act.copyLaunchLink });

  const moves: MenuItem[] = [];
  if (host.folderId !== null) moves.push({ id: "move-root", label: t.ctxMoveToRoot, onSelect: () => act.moveTo(null) });
  for (const folder of input.folders.filter((entry) => entry.id !== host.folderId).slice(0, MOVE_TARGETS_SHOWN)) {
    moves.push({ id: `move-${folder.id}`, label: t.ctxMoveToFolder(folder.name), onSelect: () => act.moveTo(folder.id) });
  }
  if (moves.length > 0) items.push({ id: "divider-move", kind: "divider" }, ...moves);
  items.push(
    { id: "divider-delete", kind: "divider" },
    { id: "del-host", label: t.deleteHost, danger: true, onSelect: act.remove },
  );
  return items;
}

export interface FolderMenuActions {
  addHost(): void;
  newSubfolder(): void;
  clusterSync(hosts: HostEntry[]): void;
  openAll(hosts: HostEntry[]): void;
  rename(): void;
  remove(): void;
}

/** `hosts`: every saved host in the folder and below it, the folder's own first. */
export function folderMenuItems(
  t: Texts,
  folder: FolderEntry,
  hosts: HostEntry[],
  act: FolderMenuActions,
): MenuItem[] {
  const ssh = hosts.filter((host) => host.protocol === "ssh");
  const items: MenuItem[] = [
    { id: "header", kind: "header", label: folder.name },
    { id: "add-ssh-here", label: t.newHost, onSelect: act.addHost },
    { id: "new-subfolder", label: t.newFolder, onSelect: act.newSubfolder },
  ];
  if (hosts.length > 0) {
    items.push({ id: "divider-open", kind: "divider" });
    if (ssh.length >= 2) {
      items.push({ id: "cluster-sync", label: t.ctxClusterSyncOpen(ssh.length), onSelect: () => act.clusterSync(hosts) });
    }
    items.push({ id: "open-all-tabs", label: t.ctxOpenAllTabs(hosts.length), onSelect: () => act.openAll(hosts) });
  }
  items.push(
    { id: "divider-rename", kind: "divider" },
    { id: "rename-folder", label: t.rename, onSelect: act.rename },
    { id: "delete-folder", label: t.remove, danger: true, onSelect: act.remove },
  );
  return items;
}

export interface RootMenuActions {
  addHost(): void;
  quickConnect(): void;
  openLocal(): void;
  newFolder(): void;
  importSshConfig(): void;
  expandAll(): void;
  collapseAll(): void;
}

export function rootMenuItems(t: Texts, hasFolders: boolean, localShortcut: string, act: RootMenuActions): MenuItem[] {
  const items: MenuItem[] = [
    { id: "new-host", label: t.newHost, onSelect: act.addHost },
    { id: "quick-connect", label: t.ctxQuickConnect, onSelect: act.quickConnect },
    { id: "divider-local", kind: "divider" },
    { id: "new-local", label: t.ctxNewLocal, shortcut: localShortcut, onSelect: act.openLocal },
    { id: "new-folder", label: t.newFolder, onSelect: act.newFolder },
    { id: "import-ssh-config", label: t.ctxImportSsh, onSelect: act.importSshConfig },
  ];
  if (hasFolders) {
    items.push(
      { id: "divider-folders", kind: "divider" },
      { id: "expand-all", label: t.ctxExpandAll, onSelect: act.expandAll },
      { id: "collapse-all", label: t.ctxCollapseAll, onSelect: act.collapseAll },
    );
  }
  return items;
}
