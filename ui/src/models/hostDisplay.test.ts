import { describe, expect, it } from "vitest";
import type { FolderEntry, HostEntry } from "../bridge";
import { host } from "../test/fixtures";
import type { Tab } from "./tabModel";
import {
  addressLabel,
  connectedHostIds,
  copiedAddress,
  filterHosts,
  folderCounts,
  folderPaths,
  hostRoute,
  hostsInFolderTree,
  pinnedHosts,
  searchIndex,
  searchTokens,
  visibleFolderIds,
  type ProtocolFilter,
} from "./hostDisplay";

const folder = (id: string, name: string, parentId: string | null = null): FolderEntry => ({ id, name, parentId });

const PROD = folder("f-prod", "Prod");
const WEB_TIER = folder("f-web", "Web tier", "f-prod");
const LAB = folder("f-lab", "Lab");
const FOLDERS = [PROD, WEB_TIER, LAB];

const WEB = host({ id: "h-web", label: "web-1", host: "10.0.0.5", folderId: "f-web", group: "frontend" });
const DB = host({ id: "h-db", label: "db", host: "db.internal", folderId: "f-prod" });
const FTP = host({ id: "h-ftp", label: "uploads", protocol: "ftp", host: "files.example", port: 21, folderId: null });
const LOST = host({ id: "h-lost", label: "orphan", host: "old.example", folderId: "f-gone" });
const HOSTS = [WEB, DB, FTP, LOST];

function filtered(query: string, filter: ProtocolFilter = "all"): HostEntry[] {
  const paths = folderPaths(FOLDERS);
  return filterHosts(HOSTS, searchIndex(HOSTS, paths, "Ungrouped"), query, filter);
}

describe("address label and route", () => {
  it.each([
    [{ username: "deploy", host: "web.internal", port: 22, protocol: "ssh" }, "deploy@web.internal"],
    [{ username: "deploy", host: "web.internal", port: 2222, protocol: "ssh" }, "deploy@web.internal:2222"],
    [{ username: "", host: "web.internal", port: 22, protocol: "ssh" }, "web.internal"],
    [{ username: "u", host: "fe80::1", port: 2200, protocol: "ssh" }, "u@[fe80::1]:2200"],
    [{ username: "u", host: "[fe80::1]", port: 22, protocol: "ssh" }, "u@[fe80::1]"],
    [{ username: "u", host: "files", port: 21, protocol: "ftp" }, "u@files"],
    [{ username: "u", host: "files", port: 990, protocol: "ftps", ftpsImplicit: true }, "u@files"],
    [{ username: "u", host: "files", port: 21, protocol: "ftps", ftpsImplicit: true }, "u@files:21"],
  ] as const)("labels %j as %s", (fields, expected) => {
    expect(addressLabel(host(fields as Partial<HostEntry>))).toBe(expected);
  });

  it("copies an FTP host on port 21 with its port, and an SSH host on 22 without", () => {
    expect(copiedAddress(host({ username: "u", host: "files", port: 21, protocol: "ftp" }))).toBe("u@files:21");
    expect(copiedAddress(host({ username: "u", host: "fe80::1", port: 22 }))).toBe("u@fe80::1");
  });

  it.each([
    ["ssh", " bastion ", "bastion"],
    ["ssh", "NoNe", null],
    ["ssh", "", null],
    ["ssh", null, null],
    ["ftp", "bastion", null],
  ] as const)("a %s host with route %j has route %j", (protocol, proxyJump, expected) => {
    expect(hostRoute({ protocol, proxyJump })).toBe(expected);
  });
});

describe("folder paths", () => {
  it("joins the names from the top down and survives a cycle of parents", () => {
    const paths = folderPaths([...FOLDERS, folder("a", "A", "b"), folder("b", "B", "a")]);
    expect(paths.get("f-web")).toBe("Prod / Web tier");
    expect(paths.get("a")).toBe("B / A");
  });
});

describe("search and filter", () => {
  it("splits the query into lower-case words", () => {
    expect(searchTokens("  Prod \t WEB ")).toEqual(["prod", "web"]);
    expect(searchTokens("   ")).toEqual([]);
  });

  it.each([
    ["", "all", ["h-web", "h-db", "h-ftp", "h-lost"]],
    ["prod web", "all", ["h-web"]],
    ["PROD", "all", ["h-web", "h-db"]],
    ["ungrouped", "all", ["h-ftp", "h-lost"]],
    ["frontend", "all", ["h-web"]],
    ["10.0.0", "all", ["h-web"]],
    ["", "ssh", ["h-web", "h-db", "h-lost"]],
    ["", "ftp", ["h-ftp"]],
    ["uploads", "ssh", []],
    ["deploy@db.internal", "all", ["h-db"]],
  ] as const)("query %j with filter %s finds %j", (query, filter, ids) => {
    expect(filtered(query, filter).map((entry) => entry.id)).toEqual(ids);
  });
});

describe("folder counts and visibility", () => {
  it("counts each filtered host in its folder and every ancestor", () => {
    const counts = folderCounts(filtered(""), FOLDERS);
    expect(Object.fromEntries(counts)).toEqual({ "f-prod": 2, "f-web": 1, "f-lab": 0 });
  });

  it.each([
    ["", "all", ["f-prod", "f-web", "f-lab"]],
    ["lab", "all", ["f-lab"]],
    ["tier", "all", ["f-web", "f-prod"]],
    ["lab", "ssh", []],
    ["db", "ssh", ["f-prod"]],
    ["", "ftp", []],
  ] as const)("query %j with filter %s shows folders %j", (query, filter, ids) => {
    const shown = visibleFolderIds(FOLDERS, folderPaths(FOLDERS), filtered(query, filter), query, filter);
    expect([...shown].sort()).toEqual([...ids].sort());
  });

  it("gives a folder's whole tree, its own hosts first", () => {
    const inner = host({ id: "h-inner", folderId: "f-web" });
    const own = host({ id: "h-own", folderId: "f-prod" });
    expect(hostsInFolderTree("f-prod", [inner, own, FTP], FOLDERS).map((entry) => entry.id)).toEqual(["h-own", "h-inner"]);
  });
});

describe("pins and connections", () => {
  it("keeps pinned hosts in pinning order, once, and skips deleted or filtered ones", () => {
    const pins = ["h-db", "h-gone", "h-ftp", "h-db", "h-web"];
    expect(pinnedHosts(pins, filtered("", "ssh")).map((entry) => entry.id)).toEqual(["h-db", "h-web"]);
  });

  it("marks hosts with a live pane session or a connected file session", () => {
    const tabs = [
      {
        id: "t1",
        title: "a",
        kind: "ssh",
        colorTag: "#fff",
        viewMode: "terminal",
        fileConnStatus: "idle",
        splitTree: {
          kind: "split",
          splitId: "s",
          direction: "horizontal",
          ratio: 0.5,
          first: { kind: "leaf", paneId: "p1", sessionId: "s1", title: "a", protocol: "ssh", hostId: "h-web" },
          second: { kind: "leaf", paneId: "p2", sessionId: null, title: "b", protocol: "ssh", hostId: "h-db" },
        },
      },
      { id: "t2", title: "f", kind: "ftp", hostId: "h-ftp", colorTag: "#fff", viewMode: "files", fileConnStatus: "connected" },
      { id: "t3", title: "g", kind: "ftp", hostId: "h-lost", colorTag: "#fff", viewMode: "files", fileConnStatus: "error" },
    ] as unknown as Tab[];
    expect([...connectedHostIds(tabs)].sort()).toEqual(["h-ftp", "h-web"]);
  });
});
