import { describe, expect, it, vi } from "vitest";
import { host } from "../test/fixtures";
import type { FolderEntry } from "../bridge";
import type { Tab } from "../models/tabModel";
import { paletteItems, steppedIndex, type PaletteInput } from "./paletteItems";

const labels = {
  local: "Local Terminal",
  quick: "Quick Connect",
  add: "New host",
  commandTips: "Linux commands",
  import: "Import SSH profiles",
  settings: "Settings",
  syncInput: "Sync Input",
  stopSync: "Stop synchronized input",
  openTab: "Open tab",
};

function tab(id: string, title: string): Tab {
  return { id, title, kind: "ssh", colorTag: "#fff", viewMode: "terminal", fileConnStatus: "idle" };
}

const hosts = Array.from({ length: 20 }, (_, i) =>
  host({ id: `h${i}`, label: `node-${i}`, host: `10.0.${i}.7`, group: i === 3 ? "Production" : null, folderId: i === 4 ? "f2" : null }),
);
const folders: FolderEntry[] = [
  { id: "f1", name: "Cloud", parentId: null },
  { id: "f2", name: "Frankfurt", parentId: "f1" },
];

function input(query: string, extra: Partial<PaletteInput> = {}): PaletteInput {
  return {
    query,
    tabs: Array.from({ length: 8 }, (_, i) => tab(`t${i}`, i === 2 ? "Docker build" : `Shell ${i}`)),
    hosts,
    folders,
    broadcastEnabled: false,
    anyPane: false,
    labels,
    actions: {
      openLocalTab: vi.fn(),
      openQuickConnect: vi.fn(),
      addHost: vi.fn(),
      openCommandTips: vi.fn(),
      openImport: vi.fn(),
      openSettings: vi.fn(),
      toggleBroadcast: vi.fn(),
      setActiveTab: vi.fn(),
      openHostTab: vi.fn(),
    },
    ...extra,
  };
}

const ids = (i: PaletteInput) => paletteItems(i).map((item) => item.id);

describe("palette results", () => {
  it.each<[string, string, Partial<PaletteInput>, string[]]>([
    ["no query: 6 tabs, 12 hosts, every action", "", {}, [
      ...["t0", "t1", "t2", "t3", "t4", "t5"].map((id) => `tab-${id}`),
      ...Array.from({ length: 12 }, (_, i) => `host-h${i}`),
      "local", "quick", "add", "command-tips", "import", "settings",
    ]],
    ["part of an address", "0.13.", {}, ["host-h13"]],
    ["group text of a host in no folder", "production", {}, ["host-h3"]],
    ["folder path", "cloud frank", {}, ["host-h4"]],
    ["every token must match", "node-1 10.0.12", {}, ["host-h12"]],
    ["action keywords", "droplet", {}, ["import"]],
    ["Chinese keyword", "导入", {}, ["import"]],
    ["container keyword lists only the tips among actions", "docker", {}, ["tab-t2", "command-tips"]],
    ["sync only while a pane exists", "sync", { anyPane: true }, ["sync"]],
    ["no sync without panes", "sync", {}, []],
    ["stop label while broadcasting", "stop synchronized", { anyPane: true, broadcastEnabled: true }, ["sync"]],
  ])("%s", (_name, query, extra, expected) => {
    expect(ids(input(query, extra))).toEqual(expected);
  });

  it("lists only the first 12 of 20 matching hosts, in store order", () => {
    const found = ids(input("node")).filter((id) => id.startsWith("host-"));
    expect(found).toEqual(Array.from({ length: 12 }, (_, i) => `host-h${i}`));
  });

  it("runs hosts in the files view with the files flag, actions the same either way", () => {
    const i = input("  docker ");
    const [tabItem, tips] = paletteItems(i);
    tips!.run(true);
    expect(i.actions.openCommandTips).toHaveBeenCalledWith("docker");
    tabItem!.run(false);
    expect(i.actions.setActiveTab).toHaveBeenCalledWith("t2");
    const h = input("10.0.5.7");
    const [hostItem] = paletteItems(h);
    hostItem!.run(true);
    expect(h.actions.openHostTab).toHaveBeenCalledWith(hosts[5], true);
    const plain = input("linux");
    paletteItems(plain)[0]!.run(false);
    expect(plain.actions.openCommandTips).toHaveBeenCalledWith("");
  });

  it("wraps the selection at both ends", () => {
    expect([steppedIndex(0, -1, 3), steppedIndex(2, 1, 3), steppedIndex(1, 1, 3), steppedIndex(0, 1, 0)]).toEqual([2, 0, 2, 0]);
  });
});

describe("palette host search texts", () => {
  const hostIds = (items: ReturnType<typeof paletteItems>) => items.filter((item) => item.id.startsWith("host-")).map((item) => item.id);

  it("follow every change of the library: a renamed host, a moved host, a renamed folder", () => {
    expect(hostIds(paletteItems(input("renamed")))).toEqual([]);
    const renamed = hosts.map((entry) => (entry.id === "h7" ? { ...entry, label: "renamed-7" } : entry));
    expect(hostIds(paletteItems(input("renamed", { hosts: renamed })))).toEqual(["host-h7"]);
    const moved = renamed.map((entry) => (entry.id === "h9" ? { ...entry, folderId: "f2" } : entry));
    expect(hostIds(paletteItems(input("frankfurt", { hosts: moved })))).toEqual(["host-h4", "host-h9"]);
    const otherFolders = folders.map((folder) => (folder.id === "f2" ? { ...folder, name: "Paris" } : folder));
    expect(hostIds(paletteItems(input("paris", { hosts: moved, folders: otherFolders })))).toEqual(["host-h4", "host-h9"]);
    expect(hostIds(paletteItems(input("frankfurt", { hosts: moved, folders: otherFolders })))).toEqual([]);
  });
});
