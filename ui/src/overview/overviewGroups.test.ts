import { beforeEach, describe, expect, it } from "vitest";
import { host } from "../test/fixtures";
import type { FolderEntry } from "../bridge";
import {
  groupOverviewHosts,
  OVERVIEW_METRICS,
  OVERVIEW_VIEW_KEY,
  overviewGroupSteps,
  overviewLayout,
  readOverviewView,
  storeOverviewView,
} from "./overviewGroups";

const folders: FolderEntry[] = [
  { id: "f1", name: "Cloud", parentId: null },
  { id: "f2", name: "Berlin", parentId: "f1" },
];
const hosts = [
  host({ id: "a", label: "alpha", folderId: "f2" }),
  host({ id: "b", label: "beta", group: "Production" }),
  host({ id: "c", label: "gamma", group: "Default" }),
  host({ id: "d", label: "delta", protocol: "ftp", port: 21, group: " Archive " }),
  host({ id: "e", label: "eps", proxyJump: "bastion", folderId: "gone" }),
];

const shape = (...args: Parameters<typeof groupOverviewHosts>) =>
  groupOverviewHosts(...args).map((g) => [g.id, g.label, g.hosts.map((h) => h.id)]);

describe("overview grouping", () => {
  it.each<[string, string, "all" | "ssh" | "ftp", boolean, unknown[]]>([
    ["all, sorted by label, ungrouped last", "", "all", false, [
      ["group-Archive", "Archive", ["d"]],
      ["folder-f2", "Cloud / Berlin", ["a"]],
      ["group-Production", "Production", ["b"]],
      ["ungrouped", "Ungrouped", ["c", "e"]],
    ]],
    ["ssh only", "", "ssh", false, [
      ["folder-f2", "Cloud / Berlin", ["a"]],
      ["group-Production", "Production", ["b"]],
      ["ungrouped", "Ungrouped", ["c", "e"]],
    ]],
    ["ftp only", "", "ftp", false, [["group-Archive", "Archive", ["d"]]]],
    ["routed only with ssh", "", "ssh", true, [["ungrouped", "Ungrouped", ["e"]]]],
    ["routed only has no effect on all", "", "all", true, [
      ["group-Archive", "Archive", ["d"]],
      ["folder-f2", "Cloud / Berlin", ["a"]],
      ["group-Production", "Production", ["b"]],
      ["ungrouped", "Ungrouped", ["c", "e"]],
    ]],
    ["search on the group text", "berlin", "all", false, [["folder-f2", "Cloud / Berlin", ["a"]]]],
    ["search on the route", "bastion", "all", false, [["ungrouped", "Ungrouped", ["e"]]]],
    ["nothing left", "zzz", "all", false, []],
  ])("%s", (_name, query, filter, routed, expected) => {
    expect(shape(hosts, folders, query, filter, routed, "Ungrouped")).toEqual(expected);
  });
});

describe("overview search while typing", () => {
  const library = [
    ...hosts,
    host({ id: "a2", label: "alpha-replica", host: "10.1.1.1", folderId: "f2" }),
    host({ id: "f", label: "files", protocol: "ftps", port: 21, group: "Production" }),
  ];
  type Step = [query: string, filter?: "all" | "ssh" | "ftp", routedOnly?: boolean];

  // Each sequence is what the field (and the filters) hold after each change; every answer is what a
  // search of the same library with no earlier search gives.
  it.each<[string, Step[]]>([
    ["extend, then shorten", [["a"], ["al"], ["alpha"], ["alpha-"], ["alpha"], ["a"], [""]]],
    ["extend with a second word", [["al"], ["alpha"], ["alpha "], ["alpha b"], ["alpha berlin"], ["alpha berlin x"]]],
    ["replace", [["beta"], ["gamma"], ["g"], ["x"], ["e"]]],
    ["case", [["A"], ["Al"], ["alP"], ["ALPHA"], ["alpha R"], ["alpha"]]],
    ["folder path, group and route words", [["cl"], ["cloud"], ["cloud / "], ["cloud / berlin"], ["prod"], ["production f"], ["bas"], ["bastion"]]],
    ["ungrouped title", [["un"], ["ungrouped"], ["ungrouped e"]]],
    ["protocol filter changes under the same query", [["e", "ftp"], ["e", "all"], ["e", "ssh"], ["el", "ftp"], ["el", "all"]]],
    ["routed only", [["", "ssh", true], ["e", "ssh", true], ["e", "ssh", false], ["ep", "ssh", true]]],
    ["spaces", [[" "], ["  a"], ["  a  "], ["  a  l"]]],
  ])("gives what a fresh search gives: %s", (_name, steps) => {
    const typing = [...library];
    for (const [query, filter = "all", routed = false] of steps) {
      const fresh = shape([...library], folders, query, filter, routed, "Ungrouped");
      expect(shape(typing, folders, query, filter, routed, "Ungrouped"), `${query} ${filter} ${routed}`).toEqual(fresh);
    }
  });

  it("forgets a search abandoned half-way", () => {
    const many = Array.from({ length: 5000 }, (_, i) => host({ id: `n${i}`, label: `node-${i}`, group: `g${i % 7}` }));
    const abandoned = overviewGroupSteps(many, folders, "node-1", "all", false, "Ungrouped");
    abandoned.next();
    const fresh = shape([...many], folders, "node-12", "all", false, "Ungrouped");
    expect(shape(many, folders, "node-12", "all", false, "Ungrouped")).toEqual(fresh);
  });
});

describe("overview display mode", () => {
  beforeEach(() => localStorage.clear());
  it("reads cards only for the exact stored value", () => {
    expect(readOverviewView()).toBe("list");
    localStorage.setItem(OVERVIEW_VIEW_KEY, "grid");
    expect(readOverviewView()).toBe("list");
    storeOverviewView("cards");
    expect(readOverviewView()).toBe("cards");
  });
});

describe("overview layout", () => {
  const group = (id: string, count: number) => ({ id, label: id, hosts: Array.from({ length: count }, (_, i) => host({ id: `${id}${i}` })) });
  const m = OVERVIEW_METRICS;

  it("stacks list groups: heading, one line per host, a gap between groups", () => {
    const layout = overviewLayout([group("a", 3), group("b", 1)], "list", 800);
    expect(layout.blocks.map((b) => [b.top, b.columns, b.lines])).toEqual([
      [0, 1, 3],
      [m.header + 3 * m.listItem + m.groupGap, 1, 1],
    ]);
    expect(layout.height).toBe(2 * m.header + 4 * m.listItem + m.groupGap);
    expect(layout.tops).toEqual([0, layout.blocks[1].top, layout.height + m.groupGap]);
  });

  it.each([
    [200, 1],
    [m.cardMinWidth * 2 + m.cardGap - 1, 1],
    [m.cardMinWidth * 2 + m.cardGap, 2],
    [1200, 4],
  ])("puts as many cards of at least the minimum width as fit %i px on a line (%i)", (width, columns) => {
    const layout = overviewLayout([group("a", 9)], "cards", width);
    expect(layout.blocks[0].columns).toBe(columns);
    const lines = Math.ceil(9 / columns);
    expect(layout.blocks[0].lines).toBe(lines);
    expect(layout.height).toBe(m.header + lines * m.cardItem + (lines - 1) * m.cardGap);
  });

  it("has no height without groups", () => {
    expect(overviewLayout([], "list", 800)).toEqual({ blocks: [], tops: [0], height: 0 });
  });
});
