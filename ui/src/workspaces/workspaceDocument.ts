// Workspace documents: a layout of up to 12 SSH panes described by host addresses and routes, not
// by this device's host ids, so that a document exported here opens on another device whose
// library holds matching hosts. Validation, the library in local storage, building a workspace
// from hosts or from a tab, resolving it against the local library and turning it into a tab.

import type { HostEntry } from "../bridge";
import { bracketedHost } from "../models/hostDisplay";
import { readStored } from "../lib/storage";
import { leavesOf, newId, type PaneLeaf, type PaneNode } from "../models/paneTree";
import { TAB_COLORS, type Tab, type ViewMode } from "../models/tabModel";
import { normalisedRoute, parseRoute, sameAsciiText, asciiLowerCase, walkRoute } from "./jumpRoutes";

export const WORKSPACE_FORMAT = "tarnwick.workspace";
export const WORKSPACE_LIBRARY_KEY = "tarnwick_workspace_library_v1";
export const MAX_WORKSPACE_PANES = 12;
export const MAX_LAYOUT_DEPTH = 12;
export const MAX_JUMP_PROFILES = (MAX_WORKSPACE_PANES + 1) * 8;
export const MAX_WORKSPACE_TEXT_CHARS = 128 * 1024;
export const MAX_WORKSPACE_NAME_CHARS = 80;
export const MAX_REMOTE_DIR_CHARS = 4096;

export interface WorkspaceProfile {
  label: string;
  host: string;
  port: number;
  username: string;
  proxyJump?: string;
}

export type LayoutNode =
  | { kind: "host"; profile: WorkspaceProfile }
  | { kind: "split"; direction: "horizontal" | "vertical"; ratio: number; first: LayoutNode; second: LayoutNode };

export interface WorkspaceDocument {
  format: typeof WORKSPACE_FORMAT;
  version: 1;
  name: string;
  viewMode: ViewMode;
  fileHost: WorkspaceProfile;
  remoteDir?: string;
  activePane: number;
  layout: LayoutNode;
  jumpProfiles: WorkspaceProfile[];
}

export interface WorkspaceEntry {
  id: string;
  workspace: WorkspaceDocument;
}

type Fields = Record<string, unknown>;

const CONTROL = /[\u0000-\u001f\u007f]/;

function object(value: unknown): Fields {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Error("Invalid workspace object");
  return value as Fields;
}

function checkedText(value: unknown, max: number): string | null {
  if (typeof value !== "string") return null;
  const length = [...value].length;
  if (length < 1 || length > max || value.trim() === "" || CONTROL.test(value)) return null;
  return value;
}

function field(value: unknown, name: string, max: number): string {
  const text = checkedText(value, max);
  if (text === null) throw new Error(`Invalid workspace field: ${name}`);
  return text;
}

function parseProfile(value: unknown): WorkspaceProfile {
  const raw = object(value);
  const label = field(raw.label, "label", 160);
  const host = field(raw.host, "host", 255);
  const port = raw.port;
  if (typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535)
    throw new Error("Invalid workspace port");
  const username = field(raw.username, "username", 128);
  const profile: WorkspaceProfile = { label, host, port, username };
  if (raw.proxyJump !== undefined && raw.proxyJump !== null && raw.proxyJump !== "") {
    profile.proxyJump = field(raw.proxyJump, "proxyJump", 2048);
    parseRoute(profile.proxyJump);
  }
  return profile;
}

function parseLayout(value: unknown, depth: number, leaves: { count: number }): LayoutNode {
  if (depth >= MAX_LAYOUT_DEPTH) throw new Error("Workspace layout is too deeply nested");
  const raw = object(value);
  if (raw.kind === "host") {
    leaves.count += 1;
    if (leaves.count > MAX_WORKSPACE_PANES) throw new Error("Too many workspace panes");
    return { kind: "host", profile: parseProfile(raw.profile) };
  }
  if (raw.kind !== "split") throw new Error("Invalid workspace split");
  const { direction, ratio } = raw;
  if (direction !== "horizontal" && direction !== "vertical") throw new Error("Invalid workspace split");
  if (typeof ratio !== "number" || !Number.isFinite(ratio) || ratio <= 0 || ratio >= 1)
    throw new Error("Invalid workspace split");
  const first = parseLayout(raw.first, depth + 1, leaves);
  const second = parseLayout(raw.second, depth + 1, leaves);
  return { kind: "split", direction, ratio, first, second };
}

/** The host leaves' profiles, depth-first, first child before second. */
export function layoutProfiles(node: LayoutNode): WorkspaceProfile[] {
  return node.kind === "host" ? [node.profile] : [...layoutProfiles(node.first), ...layoutProfiles(node.second)];
}

/** Two profiles are one when label, host (any case), port, user and route all agree. */
export function profileKey(profile: WorkspaceProfile): string {
  return JSON.stringify([
    profile.label,
    asciiLowerCase(profile.host),
    profile.port,
    profile.username,
    normalisedRoute(profile.proxyJump),
  ]);
}

function distinct(profiles: readonly WorkspaceProfile[]): WorkspaceProfile[] {
  const seen = new Set<string>();
  return profiles.filter((profile) => {
    const key = profileKey(profile);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

function jumpLookup(jumpProfiles: readonly WorkspaceProfile[]) {
  return (alias: string) => jumpProfiles.find((profile) => sameAsciiText(profile.label, alias));
}

/** Validates a document and rebuilds it from its known keys. */
export function parseWorkspaceDocument(value: unknown): WorkspaceDocument {
  if (typeof value !== "object" || value === null || Array.isArray(value))
    throw new Error("Unsupported Tarnwick workspace format or version");
  const raw = value as Fields;
  if (raw.format !== WORKSPACE_FORMAT || raw.version !== 1)
    throw new Error("Unsupported Tarnwick workspace format or version");
  const viewMode = raw.viewMode;
  if (viewMode !== "terminal" && viewMode !== "split" && viewMode !== "files")
    throw new Error("Invalid workspace view mode");
  const leaves = { count: 0 };
  const layout = parseLayout(raw.layout, 0, leaves);
  const activePane = raw.activePane;
  if (typeof activePane !== "number" || !Number.isInteger(activePane) || activePane < 0 || activePane >= leaves.count)
    throw new Error("Invalid active workspace pane");
  const name = field(raw.name, "name", MAX_WORKSPACE_NAME_CHARS).trim();
  const fileHost = parseProfile(raw.fileHost);
  let remoteDir: string | undefined;
  if (raw.remoteDir !== undefined && raw.remoteDir !== null && raw.remoteDir !== "")
    remoteDir = field(raw.remoteDir, "remoteDir", MAX_REMOTE_DIR_CHARS);

  let jumpProfiles: WorkspaceProfile[] = [];
  if (raw.jumpProfiles !== undefined) {
    if (!Array.isArray(raw.jumpProfiles) || raw.jumpProfiles.length > MAX_JUMP_PROFILES)
      throw new Error("Invalid workspace jump profiles");
    jumpProfiles = raw.jumpProfiles.map(parseProfile);
    const labels = new Set<string>();
    for (const profile of jumpProfiles) {
      const key = asciiLowerCase(profile.label);
      if (labels.has(key)) throw new Error(`Duplicate workspace jump alias: ${profile.label}`);
      labels.add(key);
    }
  }

  const used = new Set<WorkspaceProfile>();
  const lookup = jumpLookup(jumpProfiles);
  for (const profile of distinct([...layoutProfiles(layout), fileHost])) {
    walkRoute(profile, lookup, (_element, target) => {
      if (target) used.add(target);
    });
  }
  if (jumpProfiles.some((profile) => !used.has(profile))) throw new Error("Workspace includes an unused jump profile");

  return {
    format: WORKSPACE_FORMAT,
    version: 1,
    name,
    viewMode,
    fileHost,
    ...(remoteDir !== undefined ? { remoteDir } : {}),
    activePane,
    layout,
    jumpProfiles,
  };
}

/** A document's text as a file or the clipboard holds it. */
export function readWorkspaceText(text: string): WorkspaceDocument {
  if (text.length > MAX_WORKSPACE_TEXT_CHARS) throw new Error("Workspace file is too large");
  return parseWorkspaceDocument(JSON.parse(text));
}

/** The exported file: two-space indentation and one line feed. */
export function exportedWorkspaceText(workspace: WorkspaceDocument): string {
  return `${JSON.stringify(workspace, null, 2)}\n`;
}

// The library

export function loadWorkspaceLibrary(): WorkspaceEntry[] {
  const text = readStored(WORKSPACE_LIBRARY_KEY);
  if (text === null) return [];
  const value: unknown = JSON.parse(text);
  if (!Array.isArray(value)) throw new Error("Invalid workspace library");
  const ids = new Set<string>();
  return value.map((item) => {
    const raw = object(item);
    const id = field(raw.id, "id", 64);
    if (ids.has(id)) throw new Error("Duplicate workspace ID");
    ids.add(id);
    return { id, workspace: parseWorkspaceDocument(raw.workspace) };
  });
}

/** Writes the whole library; a storage failure is thrown to the caller. */
export function saveWorkspaceLibrary(entries: readonly WorkspaceEntry[], storage: Storage = localStorage): void {
  storage.setItem(WORKSPACE_LIBRARY_KEY, JSON.stringify(entries));
}

// Building

function profileOf(host: HostEntry): WorkspaceProfile {
  const profile: WorkspaceProfile = { label: host.label, host: host.host, port: host.port, username: host.username };
  if (host.proxyJump) profile.proxyJump = host.proxyJump;
  return profile;
}

function localSshHosts(hosts: readonly HostEntry[]): HostEntry[] {
  return hosts.filter((host) => host.protocol === "ssh");
}

function hostsLabelled(hosts: readonly HostEntry[], label: string): HostEntry[] {
  return localSshHosts(hosts).filter((host) => sameAsciiText(host.label, label));
}

/** The local SSH hosts that the routes name, as the document's jump profiles. */
function collectJumpProfiles(profiles: readonly WorkspaceProfile[], hosts: readonly HostEntry[]): WorkspaceProfile[] {
  const found: WorkspaceProfile[] = [];
  const lookup = (alias: string) => {
    const matches = hostsLabelled(hosts, alias);
    if (matches.length > 1) throw new Error(`Ambiguous local SSH jump alias: ${alias}`);
    if (matches.length === 0) return undefined;
    const profile = profileOf(matches[0]!);
    if (!found.some((known) => sameAsciiText(known.label, profile.label))) found.push(profile);
    return profile;
  };
  for (const profile of distinct(profiles)) walkRoute(profile, lookup);
  return found;
}

function halve(profiles: readonly WorkspaceProfile[], depth: number): LayoutNode {
  if (profiles.length === 1) return { kind: "host", profile: profiles[0]! };
  const firstCount = Math.ceil(profiles.length / 2);
  return {
    kind: "split",
    direction: depth % 2 === 0 ? "horizontal" : "vertical",
    ratio: firstCount / profiles.length,
    first: halve(profiles.slice(0, firstCount), depth + 1),
    second: halve(profiles.slice(firstCount), depth + 1),
  };
}

function finish(draft: Omit<WorkspaceDocument, "jumpProfiles">, hosts: readonly HostEntry[]): WorkspaceDocument {
  const jumpProfiles = collectJumpProfiles([...layoutProfiles(draft.layout), draft.fileHost], hosts);
  return parseWorkspaceDocument(JSON.parse(JSON.stringify({ ...draft, jumpProfiles })));
}

export function buildWorkspaceFromHosts(
  name: string,
  selected: readonly HostEntry[],
  remoteDir: string | null,
  hosts: readonly HostEntry[],
): WorkspaceDocument {
  if (selected.length < 1 || selected.length > MAX_WORKSPACE_PANES || selected.some((h) => h.protocol !== "ssh"))
    throw new Error("Select 1 to 12 saved SSH hosts");
  const first = selected[0]!;
  const dir = remoteDir ?? (first.defaultRemoteDir || undefined);
  return finish(
    {
      format: WORKSPACE_FORMAT,
      version: 1,
      name,
      viewMode: "split",
      fileHost: profileOf(first),
      ...(dir ? { remoteDir: dir } : {}),
      activePane: 0,
      layout: halve(selected.map(profileOf), 0),
    },
    hosts,
  );
}

/** The tab's file view: the tab itself or its selected docked file tab. */
export function captureWorkspaceFromTab(
  name: string,
  tab: Tab,
  hosts: readonly HostEntry[],
  fileView: Tab,
): WorkspaceDocument {
  if (tab.kind !== "ssh" || !tab.splitTree || fileView.hostId === undefined) throw new Error("Open a saved SSH host first");
  const byId = (id: string | undefined) => localSshHosts(hosts).find((host) => host.id === id);
  const fileHost = byId(fileView.hostId);
  if (!fileHost) throw new Error("The file pane needs a saved SSH host");
  let activePane = 0;
  let number = 0;
  const copy = (node: PaneNode): LayoutNode => {
    if (node.kind === "split")
      return { kind: "split", direction: node.direction, ratio: node.ratio, first: copy(node.first), second: copy(node.second) };
    const host = node.protocol === "ssh" ? byId(node.hostId) : undefined;
    if (!host) throw new Error("Save all SSH hosts in this tab before saving its layout");
    if (node.paneId === tab.activePaneId) activePane = number;
    number += 1;
    return { kind: "host", profile: profileOf(host) };
  };
  const layout = copy(tab.splitTree);
  const dir = fileView.currentRemoteDir || fileView.initialRemoteDir;
  return finish(
    {
      format: WORKSPACE_FORMAT,
      version: 1,
      name: [...name].slice(0, MAX_WORKSPACE_NAME_CHARS).join(""),
      viewMode: tab.viewMode,
      fileHost: profileOf(fileHost),
      ...(dir ? { remoteDir: dir } : {}),
      activePane,
      layout,
    },
    hosts,
  );
}

// Resolution against this device's library

export type ConflictKind = "unexpected" | "ambiguous" | "different";

export interface ResolutionRecord {
  profile: WorkspaceProfile;
  jumpAlias: boolean;
  match: HostEntry | null;
  conflict?: { kind: ConflictKind; alias: string; host?: HostEntry };
}

function agrees(host: HostEntry, profile: WorkspaceProfile): boolean {
  return (
    host.protocol === "ssh" &&
    sameAsciiText(host.host, profile.host) &&
    host.port === profile.port &&
    host.username === profile.username &&
    safeRoute(host.proxyJump) === safeRoute(profile.proxyJump)
  );
}

function safeRoute(route: string | null | undefined): string | null {
  try {
    return normalisedRoute(route);
  } catch {
    return null;
  }
}

export function resolveWorkspace(workspace: WorkspaceDocument, hosts: readonly HostEntry[]): ResolutionRecord[] {
  const lookup = jumpLookup(workspace.jumpProfiles);
  const conflicts = new Map<string, NonNullable<ResolutionRecord["conflict"]>>();
  for (const profile of distinct([...layoutProfiles(workspace.layout), workspace.fileHost])) {
    walkRoute(profile, lookup, (element, target) => {
      const key = profileKey(profile);
      if (target || conflicts.has(key)) return;
      const local = hostsLabelled(hosts, element.host);
      if (local.length === 0) return;
      conflicts.set(key, { kind: "unexpected", alias: element.host, ...(local.length === 1 ? { host: local[0]! } : {}) });
    });
  }
  const all = distinct([...layoutProfiles(workspace.layout), workspace.fileHost, ...workspace.jumpProfiles]);
  return all.map((profile) => {
    const key = profileKey(profile);
    const jumpAlias = workspace.jumpProfiles.some((jump) => profileKey(jump) === key);
    const conflict = conflicts.get(key);
    if (conflict) return { profile, jumpAlias, match: null, conflict };
    if (jumpAlias) {
      const labelled = hostsLabelled(hosts, profile.label);
      if (labelled.length === 0) return { profile, jumpAlias, match: null };
      if (labelled.length > 1) return { profile, jumpAlias, match: null, conflict: { kind: "ambiguous", alias: profile.label } };
      const only = labelled[0]!;
      if (agrees(only, profile)) return { profile, jumpAlias, match: only };
      return { profile, jumpAlias, match: null, conflict: { kind: "different", alias: profile.label, host: only } };
    }
    const agreeing = hosts.filter((host) => agrees(host, profile));
    const sameLabel = agreeing.filter((host) => host.label === profile.label);
    const match = sameLabel.length === 1 ? sameLabel[0]! : agreeing.length === 1 ? agreeing[0]! : null;
    return { profile, jumpAlias, match };
  });
}

/** Every profile has a local host: the workspace can be opened. */
export function workspaceReady(records: readonly ResolutionRecord[]): boolean {
  return records.every((record) => record.match !== null);
}

export function workspaceToTab(entry: WorkspaceEntry, hosts: readonly HostEntry[]): Tab {
  const workspace = entry.workspace;
  const records = resolveWorkspace(workspace, hosts);
  const missing = records.find((record) => record.match === null);
  if (missing) {
    if (missing.conflict) throw new Error(`Resolve the local SSH jump alias conflict: ${missing.conflict.alias}`);
    throw new Error(`Missing local SSH profile: ${missing.profile.label}`);
  }
  const matchOf = (profile: WorkspaceProfile) =>
    records.find((record) => profileKey(record.profile) === profileKey(profile))?.match ?? null;
  const panes: PaneLeaf[] = [];
  const rebuild = (node: LayoutNode): PaneNode => {
    if (node.kind === "split")
      return {
        kind: "split",
        splitId: newId(),
        direction: node.direction,
        ratio: node.ratio,
        first: rebuild(node.first),
        second: rebuild(node.second),
      };
    const host = matchOf(node.profile)!;
    const { username, port } = node.profile;
    const leaf: PaneLeaf = {
      kind: "leaf",
      paneId: newId(),
      sessionId: null,
      title: host.label,
      subtitle: `${username}@${bracketedHost(node.profile.host)}:${port}`,
      protocol: "ssh",
      hostId: host.id,
    };
    panes.push(leaf);
    return leaf;
  };
  const splitTree = rebuild(workspace.layout);
  const fileMatch = matchOf(workspace.fileHost);
  if (!fileMatch) throw new Error(`Missing local file profile: ${workspace.fileHost.label}`);
  return {
    id: newId(),
    projectWorkspaceId: entry.id,
    title: workspace.name,
    kind: "ssh",
    hostId: fileMatch.id,
    colorTag: fileMatch.colorTag ?? TAB_COLORS.quickSsh,
    viewMode: workspace.viewMode,
    splitTree,
    activePaneId: leavesOf(splitTree)[workspace.activePane]?.paneId ?? panes[0]!.paneId,
    fileConnStatus: "idle",
    ...(workspace.remoteDir !== undefined ? { initialRemoteDir: workspace.remoteDir } : {}),
  };
}
