import { describe, expect, it } from "vitest";
import type { FolderEntry } from "../bridge";
import type { MenuItem } from "../components/menuItems";
import { dictionary } from "../i18n/dictionary";
import { host } from "../test/fixtures";
import { folderMenuItems, hostMenuItems, rootMenuItems } from "./sidebarMenus";

const t = dictionary.en.hostSidebar;
const ids = (items: MenuItem[]) => items.map((item) => (item.kind === "divider" ? "|" : item.id));
const nothing = () => {};
const hostActions = {
  open: nothing, splitIntoCurrent: nothing, togglePin: nothing, edit: nothing, clone: nothing,
  copyAddress: nothing, copyLaunchLink: nothing, moveTo: nothing, remove: nothing,
};
const folders: FolderEntry[] = Array.from({ length: 8 }, (_, i) => ({ id: `f${i}`, name: `F${i}`, parentId: null }));

describe("sidebar menus", () => {
  it.each([
    [
      "an SSH host in a folder, beside a split tab",
      { host: host({ folderId: "f1" }), canSplitCurrent: true, pinned: false },
      ["header", "open-split", "open-term", "open-files", "split-current", "|", "pin-host", "edit-host", "clone-host", "copy-addr",
        "copy-launch-link", "|", "move-root", "move-f0", "move-f2", "move-f3", "move-f4", "move-f5", "move-f6", "|", "del-host"],
    ],
    [
      "an ungrouped FTP host",
      { host: host({ protocol: "ftp", folderId: null }), canSplitCurrent: true, pinned: true },
      ["header", "open-ftp", "|", "pin-host", "edit-host", "clone-host", "copy-addr", "|", "move-f0", "move-f1", "move-f2", "move-f3",
        "move-f4", "move-f5", "|", "del-host"],
    ],
  ])("offers the host menu of %s", (_name, input, expected) => {
    expect(ids(hostMenuItems(t, { ...input, folders }, hostActions))).toEqual(expected);
  });

  it("offers no move entries when there is nowhere to move, and names pin or unpin", () => {
    const items = hostMenuItems(t, { host: host(), folders: [], pinned: true, canSplitCurrent: false }, hostActions);
    expect(ids(items)).not.toContain("move-root");
    expect(items.filter((item) => item.kind === "divider")).toHaveLength(2);
    expect(items.find((item) => item.id === "pin-host")).toMatchObject({ label: "Unpin from sidebar" });
  });

  it.each([
    [[], ["header", "add-ssh-here", "new-subfolder", "|", "rename-folder", "delete-folder"]],
    [[host({ protocol: "ftp" })], ["header", "add-ssh-here", "new-subfolder", "|", "open-all-tabs", "|", "rename-folder", "delete-folder"]],
    [[host(), host({ id: "x" }), host({ id: "y", protocol: "ftp" })],
      ["header", "add-ssh-here", "new-subfolder", "|", "cluster-sync", "open-all-tabs", "|", "rename-folder", "delete-folder"]],
  ])("offers the folder menu for %# hosts", (hosts, expected) => {
    const items = folderMenuItems(t, folders[0]!, hosts, {
      addHost: nothing, newSubfolder: nothing, clusterSync: nothing, openAll: nothing, rename: nothing, remove: nothing,
    });
    expect(ids(items)).toEqual(expected);
  });

  it("counts SSH hosts for split and sync and all hosts for open all", () => {
    const items = folderMenuItems(t, folders[0]!, [host(), host({ id: "x" }), host({ id: "y", protocol: "ftp" })], {
      addHost: nothing, newSubfolder: nothing, clusterSync: nothing, openAll: nothing, rename: nothing, remove: nothing,
    });
    expect(items.find((item) => item.id === "cluster-sync")).toMatchObject({ label: "Split and sync (2)" });
    expect(items.find((item) => item.id === "open-all-tabs")).toMatchObject({ label: "Open all (3)" });
  });

  it("adds the folder entries to the root menu only when folders exist", () => {
    const actions = { addHost: nothing, quickConnect: nothing, openLocal: nothing, newFolder: nothing, importSshConfig: nothing, expandAll: nothing, collapseAll: nothing };
    expect(ids(rootMenuItems(t, false, "Ctrl+Shift+T", actions))).toEqual(["new-host", "quick-connect", "|", "new-local", "new-folder", "import-ssh-config"]);
    expect(ids(rootMenuItems(t, true, "Ctrl+Shift+T", actions)).slice(-3)).toEqual(["|", "expand-all", "collapse-all"]);
  });
});
