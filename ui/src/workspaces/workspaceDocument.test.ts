import { beforeEach, describe, expect, it } from "vitest";
import { host } from "../test/fixtures";
import type { HostEntry } from "../bridge";
import type { Tab } from "../models/tabModel";
import { leavesOf, type PaneNode } from "../models/paneTree";
import { parseRoute, walkRoute } from "./jumpRoutes";
import {
  buildWorkspaceFromHosts,
  captureWorkspaceFromTab,
  exportedWorkspaceText,
  loadWorkspaceLibrary,
  parseWorkspaceDocument,
  readWorkspaceText,
  resolveWorkspace,
  saveWorkspaceLibrary,
  WORKSPACE_LIBRARY_KEY,
  workspaceToTab,
} from "./workspaceDocument";

const web = { label: "web", host: "web.internal", port: 22, username: "deploy" };
const leaf = (profile: object = web) => ({ kind: "host", profile });
const split = (first: object, second: object, ratio = 0.5) => ({ kind: "split", direction: "horizontal", ratio, first, second });

function doc(overrides: Record<string, unknown> = {}) {
  return {
    format: "tarnwick.workspace",
    version: 1,
    name: "Ops",
    viewMode: "split",
    fileHost: web,
    activePane: 0,
    layout: leaf(),
    jumpProfiles: [],
    ...overrides,
  };
}

/** A chain of n splits down the first child, ending in leaves. */
function deep(n: number): object {
  return n === 0 ? leaf() : split(deep(n - 1), leaf({ ...web, label: `w${n}`, host: `w${n}.internal` }));
}

function errorOf(run: () => unknown): string {
  try {
    run();
  } catch (error) {
    return (error as Error).message;
  }
  return "";
}

describe("parseWorkspaceDocument", () => {
  const thirteen = Array.from({ length: 13 }, (_, i) => leaf({ ...web, label: `h${i}`, host: `h${i}.internal` }));
  const many = (leaves: object[]): object =>
    leaves.length === 1 ? leaves[0]! : split(many(leaves.slice(0, leaves.length >> 1)), many(leaves.slice(leaves.length >> 1)));
  const bastion = { label: "bastion", host: "10.0.0.1", port: 22, username: "jump" };
  const cases: [string, Record<string, unknown> | unknown, string][] = [
    ["valid", doc(), ""],
    ["array", [doc()], "Unsupported Tarnwick workspace format or version"],
    ["version 2", doc({ version: 2 }), "Unsupported Tarnwick workspace format or version"],
    ["other format", doc({ format: "Tarnwick.Workspace" }), "Unsupported Tarnwick workspace format or version"],
    ["view mode", doc({ viewMode: "grid" }), "Invalid workspace view mode"],
    ["13 leaves", doc({ layout: many(thirteen) }), "Too many workspace panes"],
    ["depth 11 splits", doc({ layout: deep(11) }), ""],
    ["depth 12 splits", doc({ layout: deep(12) }), "Workspace layout is too deeply nested"],
    ["ratio 0", doc({ layout: split(leaf(), leaf({ ...web, label: "b" }), 0) }), "Invalid workspace split"],
    ["ratio 1", doc({ layout: split(leaf(), leaf({ ...web, label: "b" }), 1) }), "Invalid workspace split"],
    ["unknown node kind", doc({ layout: { kind: "pane", profile: web } }), "Invalid workspace split"],
    ["node not an object", doc({ layout: [leaf()] }), "Invalid workspace object"],
    ["active pane 3 of 3", doc({ layout: split(leaf(), split(leaf(), leaf())), activePane: 3 }), "Invalid active workspace pane"],
    ["active pane 1.5", doc({ activePane: 1.5 }), "Invalid active workspace pane"],
    ["blank name", doc({ name: "   " }), "Invalid workspace field: name"],
    ["81-character name", doc({ name: "n".repeat(81) }), "Invalid workspace field: name"],
    ["control in label", doc({ fileHost: { ...web, label: "a\u0007" } }), "Invalid workspace field: label"],
    ["empty user", doc({ layout: leaf({ ...web, username: "" }) }), "Invalid workspace field: username"],
    ["port 0", doc({ fileHost: { ...web, port: 0 } }), "Invalid workspace port"],
    ["port as text", doc({ fileHost: { ...web, port: "22" } }), "Invalid workspace port"],
    ["remote dir with newline", doc({ remoteDir: "/var\n/log" }), "Invalid workspace field: remoteDir"],
    ["jump profiles not a list", doc({ jumpProfiles: {} }), "Invalid workspace jump profiles"],
    ["unused jump profile", doc({ jumpProfiles: [bastion] }), "Workspace includes an unused jump profile"],
    [
      "jump alias differing in case",
      doc({ fileHost: { ...web, proxyJump: "bastion" }, jumpProfiles: [bastion, { ...bastion, label: "BASTION", host: "b2" }] }),
      "Duplicate workspace jump alias: BASTION",
    ],
    ["used jump profile", doc({ fileHost: { ...web, proxyJump: "bastion" }, jumpProfiles: [bastion] }), ""],
    ["route a,a", doc({ fileHost: { ...web, proxyJump: "a,a" } }), "Repeated SSH endpoint in jump route: a"],
    ["route to itself", doc({ fileHost: { ...web, proxyJump: "web.internal" } }), "Repeated SSH endpoint in jump route: web.internal"],
    ["route of 9", doc({ fileHost: { ...web, proxyJump: "a,b,c,d,e,f,g,h,i" } }), "SSH route exceeds 8 jump hosts"],
    ["bad endpoint", doc({ fileHost: { ...web, proxyJump: "a b" } }), "Invalid ProxyJump endpoint: a b"],
  ];
  it.each(cases)("%s", (_name, value, expected) => {
    expect(errorOf(() => parseWorkspaceDocument(value))).toBe(expected);
  });

  it("drops unknown keys, trims the name and keeps the jump profiles in order", () => {
    const a = { label: "a", host: "a.example", port: 22, username: "u" };
    const b = { label: "b", host: "b.example", port: 2222, username: "u", extra: 1 };
    const parsed = parseWorkspaceDocument(
      doc({ name: "  Ops  ", extra: true, fileHost: { ...web, proxyJump: "b,a" }, jumpProfiles: [a, b] }),
    );
    expect(parsed.name).toBe("Ops");
    expect(Object.keys(parsed)).toEqual(["format", "version", "name", "viewMode", "fileHost", "activePane", "layout", "jumpProfiles"]);
    expect(parsed.jumpProfiles.map((p) => p.label)).toEqual(["a", "b"]);
    expect(parsed.jumpProfiles[1]).toEqual({ label: "b", host: "b.example", port: 2222, username: "u" });
  });

  it("refuses texts over 131072 characters before parsing", () => {
    const text = JSON.stringify(doc());
    expect(readWorkspaceText(text + " ".repeat(131072 - text.length)).name).toBe("Ops");
    expect(errorOf(() => readWorkspaceText(text + " ".repeat(131073 - text.length)))).toBe("Workspace file is too large");
    expect(errorOf(() => readWorkspaceText("{"))).not.toBe("");
  });
});

describe("jump routes", () => {
  it.each([
    ["jump@[2001:db8::1]:2222", [{ host: "2001:db8::1", port: 2222, user: "jump" }]],
    ["ssh://bastion, web:+22", [{ host: "bastion", port: null, user: null }, { host: "web", port: 22, user: null }]],
    ["fe80::1%eth0", [{ host: "fe80::1%eth0", port: null, user: null }]],
    ["пользователь@сервер", [{ host: "сервер", port: null, user: "пользователь" }]],
    ["NONE", []],
  ])("parses %s", (text, expected) => {
    expect(parseRoute(text).map(({ host, port, user }) => ({ host, port, user }))).toEqual(expected);
  });

  it.each(["a,none", "a:0", "a:65536", "[::1", "[::1]x", "u s@a", "@a", "a:b:c", "[nothost]"])("refuses %s", (text) => {
    expect(errorOf(() => parseRoute(text))).toMatch(/^Invalid ProxyJump endpoint: /);
  });

  it("follows only the chain of first hops and counts their hops against the limit", () => {
    const profiles: Record<string, { host: string; port: number; proxyJump?: string }> = {
      j1: { host: "j1.example", port: 22, proxyJump: "k1,k2" },
      j2: { host: "j2.example", port: 22, proxyJump: "a,a" }, // second element: its route is not walked
    };
    const seen: string[] = [];
    walkRoute({ host: "t", port: 22, proxyJump: "j1,j2" }, (alias) => profiles[alias], (e) => seen.push(e.host));
    expect(seen).toEqual(["j1", "k1", "k2", "j2"]);
    // Seven own hops plus two through the first hop's route make nine.
    const long = { host: "t", port: 22, proxyJump: "j1,b,c,d,e,f,g" };
    expect(errorOf(() => walkRoute(long, (alias) => profiles[alias]))).toBe("SSH route exceeds 8 jump hosts");
    expect(errorOf(() => walkRoute({ ...long, proxyJump: "j1,b,c,d,e,f" }, (alias) => profiles[alias]))).toBe("");
    // A hop's key uses the alias target's address: an alias to the target itself repeats it.
    expect(errorOf(() => walkRoute({ host: "J1.example", port: 22, proxyJump: "j2" }, () => ({ host: "j1.EXAMPLE", port: 22 })))).toBe(
      "Repeated SSH endpoint in jump route: j2",
    );
  });
});

describe("building, resolving and opening", () => {
  const bastion = host({ id: "h-bastion", label: "bastion", host: "10.0.0.1", username: "jump" });
  const app1 = host({ id: "h-app1", label: "app1", host: "app1.internal", proxyJump: "bastion" });
  const app2 = host({ id: "h-app2", label: "app2", host: "app2.internal", port: 2222 });
  const app3 = host({ id: "h-app3", label: "app3", host: "app3.internal", defaultRemoteDir: "/srv" });
  const library: HostEntry[] = [bastion, app1, app2, app3];

  it("halves three hosts into a 2/3 split whose first part splits the first two", () => {
    const ws = buildWorkspaceFromHosts("Three", [app3, app1, app2], null, library);
    expect(ws.layout).toMatchObject({
      kind: "split",
      direction: "horizontal",
      ratio: 2 / 3,
      first: { kind: "split", direction: "vertical", ratio: 0.5, first: { profile: { label: "app3" } }, second: { profile: { label: "app1" } } },
      second: { kind: "host", profile: { label: "app2" } },
    });
    expect(ws.remoteDir).toBe("/srv");
    expect(ws.fileHost.label).toBe("app3");
    expect(ws.jumpProfiles).toEqual([{ label: "bastion", host: "10.0.0.1", port: 22, username: "jump" }]);
    expect(errorOf(() => buildWorkspaceFromHosts("x", [], null, library))).toBe("Select 1 to 12 saved SSH hosts");
    expect(errorOf(() => buildWorkspaceFromHosts("x", [host({ protocol: "ftp" })], null, library))).toBe(
      "Select 1 to 12 saved SSH hosts",
    );
    const twin = host({ id: "h-twin", label: "BASTION", host: "10.0.0.9" });
    expect(errorOf(() => buildWorkspaceFromHosts("x", [app1], null, [...library, twin]))).toBe(
      "Ambiguous local SSH jump alias: bastion",
    );
  });

  it("resolves against another library: linked, missing, ambiguous, different and unexpected", () => {
    const ws = buildWorkspaceFromHosts("Ops", [app1, app2], "/var/log", library);
    const records = (hosts: HostEntry[]) =>
      resolveWorkspace(ws, hosts).map((r) => [r.profile.label, r.jumpAlias, r.match?.id ?? null, r.conflict?.kind ?? null]);
    expect(records(library)).toEqual([
      ["app1", false, "h-app1", null],
      ["app2", false, "h-app2", null],
      ["bastion", true, "h-bastion", null],
    ]);
    // Another device: app2 under another label still matches by address; app1 is missing.
    const elsewhere = [bastion, host({ id: "other-app2", label: "api", host: "APP2.internal", port: 2222 })];
    expect(records(elsewhere)).toEqual([
      ["app1", false, null, null],
      ["app2", false, "other-app2", null],
      ["bastion", true, "h-bastion", null],
    ]);
    const twins = [...library, host({ id: "h-twin", label: "Bastion", host: "10.0.0.9" })];
    expect(records(twins)[2]).toEqual(["bastion", true, null, "ambiguous"]);
    const moved = [app1, app2, host({ ...bastion, host: "10.0.0.2" })];
    expect(records(moved)[2]).toEqual(["bastion", true, null, "different"]);
    expect(errorOf(() => workspaceToTab({ id: "e1", workspace: ws }, twins))).toBe(
      "Resolve the local SSH jump alias conflict: bastion",
    );
    expect(errorOf(() => workspaceToTab({ id: "e1", workspace: ws }, elsewhere))).toBe("Missing local SSH profile: app1");

    // A route element that is not a document alias but names a local host is a conflict.
    const literal = parseWorkspaceDocument(doc({ fileHost: { ...web, proxyJump: "gw" } }));
    const gw = host({ id: "h-gw", label: "GW", host: "gw.example" });
    expect(resolveWorkspace(literal, [gw, host({ id: "h-web" })])[1]).toMatchObject({
      match: null,
      conflict: { kind: "unexpected", alias: "gw", host: { id: "h-gw" } },
    });
  });

  it("opens as a tab of new panes on the matched hosts", () => {
    const ws = buildWorkspaceFromHosts("Ops", [app2, app1], "/var/log", library);
    const tab = workspaceToTab({ id: "entry-1", workspace: { ...ws, activePane: 1 } }, library);
    const panes = leavesOf(tab.splitTree);
    expect(panes.map((p) => [p.hostId, p.title, p.subtitle, p.sessionId])).toEqual([
      ["h-app2", "app2", "deploy@app2.internal:2222", null],
      ["h-app1", "app1", "deploy@app1.internal:22", null],
    ]);
    expect(tab).toMatchObject({
      projectWorkspaceId: "entry-1",
      title: "Ops",
      kind: "ssh",
      hostId: "h-app2",
      viewMode: "split",
      activePaneId: panes[1]!.paneId,
      fileConnStatus: "idle",
      initialRemoteDir: "/var/log",
    });
  });

  it("captures a tab of saved hosts and refuses one with an unsaved pane", () => {
    const tree: PaneNode = {
      kind: "split",
      splitId: "s",
      direction: "vertical",
      ratio: 0.3,
      first: { kind: "leaf", paneId: "p1", sessionId: "x", title: "a", protocol: "ssh", hostId: "h-app1" },
      second: { kind: "leaf", paneId: "p2", sessionId: "y", title: "b", protocol: "ssh", hostId: "h-app3" },
    };
    const tab: Tab = {
      id: "t",
      title: "Captured",
      kind: "ssh",
      hostId: "h-app3",
      colorTag: "#fff",
      viewMode: "terminal",
      splitTree: tree,
      activePaneId: "p2",
      fileConnStatus: "connected",
      currentRemoteDir: "/tmp",
    };
    const ws = captureWorkspaceFromTab(tab.title, tab, library, tab);
    expect(ws).toMatchObject({ viewMode: "terminal", activePane: 1, remoteDir: "/tmp", fileHost: { label: "app3" } });
    expect(ws.layout).toMatchObject({ direction: "vertical", ratio: 0.3 });
    const unsaved: PaneNode = { ...tree, second: { kind: "leaf", paneId: "p2", sessionId: null, title: "q", protocol: "ssh" } };
    expect(errorOf(() => captureWorkspaceFromTab("x", { ...tab, splitTree: unsaved }, library, tab))).toBe(
      "Save all SSH hosts in this tab before saving its layout",
    );
    expect(errorOf(() => captureWorkspaceFromTab("x", tab, library, { ...tab, hostId: "gone" }))).toBe(
      "The file pane needs a saved SSH host",
    );
  });
});

describe("the library in local storage", () => {
  beforeEach(() => localStorage.clear());

  it("round-trips entries and fails whole on one bad entry", () => {
    expect(loadWorkspaceLibrary()).toEqual([]);
    const workspace = parseWorkspaceDocument(doc());
    saveWorkspaceLibrary([{ id: "a", workspace }]);
    expect(loadWorkspaceLibrary()).toEqual([{ id: "a", workspace }]);
    const cases: [string, string][] = [
      ["{}", "Invalid workspace library"],
      [JSON.stringify([{ id: "a", workspace }, { id: "a", workspace }]), "Duplicate workspace ID"],
      [JSON.stringify([{ id: "", workspace }]), "Invalid workspace field: id"],
      [JSON.stringify([{ id: "b", workspace: { ...workspace, version: 2 } }]), "Unsupported Tarnwick workspace format or version"],
    ];
    for (const [text, message] of cases) {
      localStorage.setItem(WORKSPACE_LIBRARY_KEY, text);
      expect(errorOf(loadWorkspaceLibrary)).toBe(message);
    }
  });

  it("exports with two-space indentation and a final line feed that reads back equal", () => {
    const workspace = parseWorkspaceDocument(doc({ remoteDir: "/srv" }));
    const text = exportedWorkspaceText(workspace);
    expect(text.endsWith("}\n")).toBe(true);
    expect(text.split("\n")[1]).toBe('  "format": "tarnwick.workspace",');
    expect(readWorkspaceText(text)).toEqual(workspace);
  });
});
