// The sidebar's context menus, wired to what their items do: a host's menu (open, split, pin,
// edit, clone, copy, move, delete), a folder's (add a host, subfolder, cluster, open all, rename,
// delete) and the list's own (new host, quick connect, local tab, new folder, import, expand or
// collapse all). The items themselves are built in sidebarMenus.

import { useState } from "react";
import { copyToClipboard, type FolderEntry, type HostEntry, type Protocol } from "../bridge";
import type { MenuItem } from "../components/menuItems";
import type { LocaleDictionary } from "../i18n/dictionary";
import { isMacPlatform } from "../lib/platform";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore } from "../stores/tabStore";
import type { Tab } from "../models/tabModel";
import { shortcutLabels } from "../models/shortcuts";
import { copiedAddress, hostsInFolderTree } from "../models/hostDisplay";
import { folderMenuItems, hostMenuItems, rootMenuItems } from "./sidebarMenus";

export interface MenuState {
  x: number;
  y: number;
  items: MenuItem[];
}

/** What the menus ask of the sidebar's owner. */
export interface SidebarMenuActions {
  onAddHost(folderId: string | null, protocol: Protocol): void;
  onEditHost(host: HostEntry): void;
  onOpenQuickConnect(): void;
  /** Resolves true when the link reached the clipboard. */
  onCopyLaunchLink(host: HostEntry): Promise<boolean>;
}

export interface SidebarMenuWiring {
  text: LocaleDictionary["hostSidebar"];
  props: SidebarMenuActions;
  hosts: readonly HostEntry[];
  folders: readonly FolderEntry[];
  activeTab: Tab | null;
  pinned: ReadonlySet<string>;
  openHost(host: HostEntry, view?: "split" | "terminal" | "files"): void;
  togglePin(host: HostEntry): void;
  moveHost(host: HostEntry, folderId: string | null): void;
  requestDeleteHost(host: HostEntry): void;
  expand(folderId: string): void;
  setCollapsed(collapsed: Record<string, boolean>): void;
  startNewFolder(parent: string): void;
  startRename(folder: FolderEntry): void;
  showNotice(message: string): void;
  failed(error: unknown): void;
}

export function useSidebarMenus(wiring: SidebarMenuWiring) {
  const [menu, setMenu] = useState<MenuState | null>(null);
  const { text, props, folders, failed, showNotice } = wiring;
  const library = useHostLibrary.getState;

  function openHostMenu(host: HostEntry, x: number, y: number) {
    const { activeTab } = wiring;
    const canSplitCurrent = activeTab !== null && activeTab.splitTree !== undefined && activeTab.viewMode !== "files";
    const items = hostMenuItems(
      text,
      { host, folders, pinned: wiring.pinned.has(host.id), canSplitCurrent },
      {
        open: (view) => wiring.openHost(host, view),
        splitIntoCurrent: () => useTabStore.getState().splitActiveTabWithHost(host, "horizontal"),
        togglePin: () => wiring.togglePin(host),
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
        moveTo: (folderId) => wiring.moveHost(host, folderId),
        remove: () => wiring.requestDeleteHost(host),
      },
    );
    setMenu({ x, y, items });
  }

  function openFolderMenu(folder: FolderEntry, x: number, y: number) {
    const inTree = hostsInFolderTree(folder.id, wiring.hosts, folders);
    const items = folderMenuItems(text, folder, inTree, {
      addHost: () => {
        wiring.expand(folder.id);
        props.onAddHost(folder.id, "ssh");
      },
      newSubfolder: () => {
        wiring.expand(folder.id);
        wiring.startNewFolder(folder.id);
      },
      clusterSync: (set) => useTabStore.getState().openFolderClusterTab(folder.name, set, true),
      openAll: (set) => {
        for (const host of set) wiring.openHost(host);
      },
      rename: () => wiring.startRename(folder),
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
      newFolder: () => wiring.startNewFolder(""),
      importSshConfig: () =>
        library()
          .importSshConfig()
          .then(
            (imported) => showNotice(imported.length > 0 ? text.importedCount(imported.length) : text.importedNone),
            failed,
          ),
      expandAll: () => wiring.setCollapsed({}),
      collapseAll: () => wiring.setCollapsed(Object.fromEntries(folders.map((folder) => [folder.id, true]))),
    });
    setMenu({ x, y, items });
  }

  return { menu, closeMenu: () => setMenu(null), openHostMenu, openFolderMenu, openRootMenu };
}
