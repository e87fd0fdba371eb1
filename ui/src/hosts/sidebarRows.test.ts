import { afterEach, describe, expect, it } from "vitest";
import type { FolderEntry, HostEntry } from "../bridge";
import { host } from "../test/fixtures";
import { parsePinnedHosts, PINNED_HOSTS_KEY, readPinnedHosts, togglePinned } from "./pinnedHosts";
import { filterHosts, type ProtocolFilter } from "../models/hostDisplay";
import {
  buildSidebarRows,
  createNarrowingFilter,
  indexLibrary,
  sidebarRowSteps,
  STEP_ITEMS,
  type SidebarInputs,
  type SidebarModel,
  type SidebarRow,
} from "./sidebarRows";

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

  // Each sequence is what the field holds after each key: typing on, taking letters back, replacing
  // the query, changing case, and words that match the folder path rather than the host.
  it.each([
    ["extend, then shorten", ["p", "pg", "pg ", "pg r", "pg", "p", ""], "all"],
    ["extend with a second word", ["g", "ga", "gate", "gate o", "gate ops", "gate ops x"], "all"],
    ["replace", ["pg", "gate", "loose", "l", "x", "p"], "all"],
    ["case", ["G", "Ga", "gat", "GATE", "gate x", "gate"], "all"],
    ["case of a second word", ["pg R", "pg re", "PG REP", "pg replica"], "all"],
    ["folder path", ["o", "op", "ops", "ops /", "ops / d", "ops / databases", "ops / databases p"], "all"],
    ["folder, then host", ["data", "databases", "databases replica", "databases"], "all"],
    ["ungrouped title", ["un", "ungrouped", "ungrouped l", "ungrouped s"], "all"],
    ["protocol ssh", ["o", "op", "ops"], "ssh"],
    ["protocol ftp", ["f", "fi", "files", "fi"], "ftp"],
    ["spaces", [" ", "  g", "  g  ", "  g  a"], "all"],
  ] as const)("gives what a fresh search gives: %s", (_, queries, filter) => {
    const narrowing = createNarrowingFilter();
    for (const query of queries) {
      const fresh = filterHosts(hosts, index.search(), query, filter as ProtocolFilter);
      expect(narrowing(hosts, index, query, filter as ProtocolFilter), query).toEqual(fresh);
    }
  });

  it("gives the library itself while every host matches, and its last answer while no key drops a host", () => {
    const narrowing = createNarrowingFilter();
    // Every host of this library sits under "Ops" or is ungrouped, and is saved as user "deploy".
    expect(narrowing(hosts, index, "d", "all")).toBe(hosts);
    expect(narrowing(hosts, index, "de", "all")).toBe(hosts);
    const pg = narrowing(hosts, index, "pg", "all");
    expect(narrowing(hosts, index, "pg ", "all")).toBe(pg);
    expect(narrowing(hosts, index, "pg-", "all").map((entry) => entry.id)).toEqual(["h-pg2"]);
  });

  it("starts over when the library or the protocol filter changes", () => {
    const narrowing = createNarrowingFilter();
    expect(narrowing(hosts, index, "pg", "ftp")).toEqual([]);
    expect(narrowing(hosts, index, "pg", "all").map((entry) => entry.id)).toEqual(["h-pg", "h-pg2"]);
    const more = [...hosts, host({ id: "h-pg3", label: "pg3" })];
    expect(narrowing(more, indexLibrary(more, LIBRARY.folders, "Ungrouped"), "pg", "all")).toHaveLength(3);
  });
});

describe("rows built in steps", () => {
  // Three levels of folders, hosts in each and some ungrouped, a few of them pinned.
  const folders = [folder("f-a", "alpha"), folder("f-b", "beta", "f-a"), folder("f-c", "gamma", "f-b"), folder("f-d", "delta")];
  const big = Array.from({ length: 5 * STEP_ITEMS }, (_, i) =>
    host({ id: `h-${i}`, label: `node-${i}`, folderId: i % 7 === 0 ? null : folders[i % folders.length].id,
           protocol: i % 5 === 0 ? "ftp" : "ssh" }),
  );
  const input = (query: string, filter: ProtocolFilter = "all"): SidebarInputs => ({
    hosts: big, folders, query, filter, pins: ["h-3", "h-4000"], collapsed: { "f-d": true }, newFolderParent: null,
    ungroupedTitle: "Ungrouped",
  });

  /** Runs the steps to the end, counting the steps and the most rows added by one of them. */
  function stepped(steps: Generator<void, SidebarModel, void>) {
    let count = 0;
    for (;;) {
      const next = steps.next();
      if (next.done) return { model: next.value, count };
      count += 1;
    }
  }

  it.each([
    ["", "all"],
    ["node", "all"],
    ["node-4", "all"],
    ["gamma", "ssh"],
    ["node-4999", "ftp"],
    ["nothing-like-it", "all"],
  ] as const)("builds the rows of %j (%s) a few thousand hosts at a time, as one go would", (query, filter) => {
    const index = indexLibrary(big, folders, "Ungrouped");
    const once = buildSidebarRows(input(query, filter), index);
    const { model, count } = stepped(sidebarRowSteps(input(query, filter), index, createNarrowingFilter()));
    expect(picture(model.rows)).toEqual(picture(once.rows));
    expect(model.query).toBe(query);
    // Thousands of hosts are never one step: the rows and a search both pause every STEP_ITEMS.
    const hostRows = model.rows.filter((row) => row.kind === "host").length;
    const searched = query !== "" || filter !== "all" ? Math.floor(big.length / STEP_ITEMS) : 0;
    expect(count).toBeGreaterThanOrEqual(Math.floor(hostRows / STEP_ITEMS) + searched);
  });

  it("gives back the last matches when a longer query keeps them all", () => {
    const index = indexLibrary(big, folders, "Ungrouped");
    const narrowing = createNarrowingFilter();
    const first = narrowing(big, index, "n", "all");
    expect(first).toHaveLength(big.length);
    expect(narrowing(big, index, "no", "all")).toBe(first);
    expect(narrowing(big, index, "node-1", "all")).not.toBe(first);
  });

  it("gives the library's own rows to a search that keeps every host and shows every folder open", () => {
    const index = indexLibrary(big, folders, "Ungrouped");
    const narrowing = createNarrowingFilter();
    const open = { ...input(""), collapsed: {} };
    const library = buildSidebarRows(open, index, narrowing);
    for (const query of ["n", "no", "node"]) {
      const searched = buildSidebarRows({ ...open, query }, index, narrowing);
      expect(searched.rows, query).toBe(library.rows);
      expect(searched.query).toBe(query);
    }
    // A collapsed folder is open while searching: those rows differ from the library's.
    const closed = { ...input(""), collapsed: { "f-d": true } };
    const closedRows = buildSidebarRows(closed, index, narrowing).rows;
    expect(buildSidebarRows({ ...closed, query: "n" }, index, narrowing).rows).not.toBe(closedRows);
    expect(picture(buildSidebarRows({ ...closed, query: "n" }, index, narrowing).rows)).toEqual(picture(library.rows));
  });

  it("forgets a search abandoned half-way", () => {
    const index = indexLibrary(big, folders, "Ungrouped");
    const narrowing = createNarrowingFilter();
    narrowing(big, index, "node-1", "all");
    // "node-12" starts from the matches of "node-1", stops after one step and is never finished.
    const abandoned = narrowing.steps(big, index, "node-12", "all");
    abandoned.next();
    const fresh = filterHosts(big, index.search(), "node-13", "all");
    expect(narrowing(big, index, "node-13", "all")).toEqual(fresh);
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
