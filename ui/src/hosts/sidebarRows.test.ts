import { afterEach, describe, expect, it } from "vitest";
import type { FolderEntry, HostEntry } from "../bridge";
import { host } from "../test/fixtures";
import { parsePinnedHosts, PINNED_HOSTS_KEY, readPinnedHosts, togglePinned } from "./pinnedHosts";
import { filterHosts, type ProtocolFilter } from "../models/hostDisplay";
import { buildSidebarRows, createNarrowingFilter, indexLibrary, type SidebarInputs, type SidebarRow } from "./sidebarRows";

const folder = (id: string, name: string, parentId: string | null = null): FolderEntry => ({ id, name, parentId });

function rows(overrides: Partial<SidebarInputs>) {
  const input: SidebarInputs = {
    hosts: [],
    folders: [],
    query: "",
    filter: "all",
    pins: [],
    collapsed: {},
    newFolderParent: null,
    ungroupedTitle: "Ungrouped",
    ...overrides,
  };
  return buildSidebarRows(input, indexLibrary(input.hosts, input.folders, input.ungroupedTitle));
}

/** A compact picture of the rows: kind, name and depth. */
function picture(list: SidebarRow[]): string[] {
  return list.map((row) => {
    switch (row.kind) {
      case "host":
        return `${row.pinned ? "pin" : "host"}:${row.host.label}@${row.depth}>${row.drop}`;
      case "folder":
        return `folder:${row.folder.name}@${row.depth}(${row.count})${row.expanded ? "" : "+"}`;
      case "new-folder":
        return `input:${row.parentId ?? "top"}`;
      default:
        return row.kind;
    }
  });
}

const OPS = folder("f-ops", "Ops");
const DB_FOLDER = folder("f-db", "Databases", "f-ops");
const EMPTY = folder("f-empty", "Empty");
const GATE = host({ id: "h-gate", label: "gate", folderId: "f-ops" });
const PG = host({ id: "h-pg", label: "pg", folderId: "f-db" });
const LOOSE = host({ id: "h-loose", label: "loose", folderId: null });
const STRAY = host({ id: "h-stray", label: "stray", folderId: "f-deleted" });
const FILES = host({ id: "h-files", label: "files", protocol: "ftp", port: 21, folderId: "f-ops" });
const LIBRARY = { hosts: [GATE, PG, LOOSE, STRAY, FILES] as HostEntry[], folders: [OPS, DB_FOLDER, EMPTY] };

describe("sidebar rows", () => {
  it("lays out pins, the tree with subfolders before hosts, then the ungrouped hosts", () => {
    expect(picture(rows({ ...LIBRARY, pins: ["h-pg", "h-missing"] }).rows)).toEqual([
      "pinned-title",
      "pin:pg@0>null",
      "folder:Ops@0(3)",
      "folder:Databases@1(1)",
      "host:pg@2>f-db",
      "host:gate@1>f-ops",
      "host:files@1>f-ops",
      "folder:Empty@0(0)",
      "ungrouped-title",
      "host:loose@0>root",
      "host:stray@0>root",
    ]);
  });

  it("hides what a collapsed folder holds, but an active filter expands every shown folder", () => {
    expect(picture(rows({ ...LIBRARY, collapsed: { "f-ops": true } }).rows).slice(0, 2)).toEqual([
      "folder:Ops@0(3)+",
      "folder:Empty@0(0)",
    ]);
    expect(picture(rows({ ...LIBRARY, collapsed: { "f-ops": true }, query: "pg" }).rows)).toEqual([
      "folder:Ops@0(1)",
      "folder:Databases@1(1)",
      "host:pg@2>f-db",
    ]);
  });

  it("counts only hosts that pass the protocol filter and hides folders without them", () => {
    expect(picture(rows({ ...LIBRARY, filter: "ftp" }).rows)).toEqual(["folder:Ops@0(1)", "host:files@1>f-ops"]);
  });

  it("places the new-folder input at the top or first inside its parent", () => {
    expect(picture(rows({ ...LIBRARY, newFolderParent: "" }).rows)[0]).toBe("input:top");
    expect(picture(rows({ ...LIBRARY, newFolderParent: "f-ops" }).rows).slice(0, 3)).toEqual([
      "folder:Ops@0(3)",
      "input:f-ops",
      "folder:Databases@1(1)",
    ]);
  });

  it.each([
    [{ hosts: [], folders: [] }, "", ["empty"]],
    [{ hosts: [], folders: [], loading: true }, "", ["loading"]],
    [{ hosts: [LOOSE], folders: [], loading: true }, "", ["host:loose@0>root"]],
    [{ hosts: [], folders: [EMPTY] }, "", ["folder:Empty@0(0)", "empty"]],
    [LIBRARY, "nothing-like-this", ["no-matches"]],
    [{ hosts: [LOOSE], folders: [] }, "", ["host:loose@0>root"]],
  ])("shows the right placeholder (%#)", (library, query, expected) => {
    expect(picture(rows({ ...library, query }).rows)).toEqual(expected);
  });

  it("offers the ungrouped drop zone only when folders exist and no ungrouped host is shown", () => {
    expect(rows(LIBRARY).needsRootDropZone).toBe(false);
    expect(rows({ ...LIBRARY, query: "gate" }).needsRootDropZone).toBe(true);
    expect(rows({ hosts: [LOOSE], folders: [] }).needsRootDropZone).toBe(false);
  });
});

describe("narrowing filter", () => {
  const hosts = [GATE, PG, LOOSE, STRAY, FILES, host({ id: "h-pg2", label: "pg-replica", host: "10.1.1.1" })];
  const index = indexLibrary(hosts, LIBRARY.folders, "Ungrouped");

  it.each([
    [["p", "pg", "pg ", "pg r", "pg", "p", ""], "all"],
    [["G", "Ga", "gat", "gate x", "gate"], "all"],
    [["o", "op", "ops"], "ssh"],
    [["f", "fi", "files"], "ftp"],
  ] as const)("gives what a fresh search gives while typing %j (filter %s)", (queries, filter) => {
    const narrowing = createNarrowingFilter();
    for (const query of queries) {
      const fresh = filterHosts(hosts, index.search(), query, filter as ProtocolFilter);
      expect(narrowing(hosts, index, query, filter as ProtocolFilter), query).toEqual(fresh);
    }
  });

  it("starts over when the library or the protocol filter changes", () => {
    const narrowing = createNarrowingFilter();
    expect(narrowing(hosts, index, "pg", "ftp")).toEqual([]);
    expect(narrowing(hosts, index, "pg", "all").map((entry) => entry.id)).toEqual(["h-pg", "h-pg2"]);
    const more = [...hosts, host({ id: "h-pg3", label: "pg3" })];
    expect(narrowing(more, indexLibrary(more, LIBRARY.folders, "Ungrouped"), "pg", "all")).toHaveLength(3);
  });
});

describe("pinned hosts in storage", () => {
  afterEach(() => localStorage.clear());

  it.each([
    [null, []],
    ["", []],
    ["not json", []],
    ['{"a":1}', []],
    ['"h-1"', []],
    ["null", []],
    ['["h-1", 2, null, {"id":"x"}, "h-2", "h-1"]', ["h-1", "h-2", "h-1"]],
  ])("reads %j as %j", (raw, expected) => {
    expect(parsePinnedHosts(raw)).toEqual(expected);
  });

  it("reads what was stored under its key", () => {
    localStorage.setItem(PINNED_HOSTS_KEY, '["h-9"]');
    expect(readPinnedHosts()).toEqual(["h-9"]);
  });

  it("toggles an id off, or on at the end", () => {
    expect(togglePinned(["a", "b"], "a")).toEqual(["b"]);
    expect(togglePinned(["a"], "b")).toEqual(["a", "b"]);
  });
});
