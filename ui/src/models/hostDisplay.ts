// How saved hosts are shown and found: the address label, the jump route, folder paths, the
// search and protocol filter, folder counts and visibility, pins and the connected set. Pure
// functions over the records the backend returned, shared by the sidebar, the host editor and
// every other reader of the library.

import type { FolderEntry, HostEntry, Protocol } from "../bridge";
import { leavesOf } from "./paneTree";
import type { Tab } from "./tabModel";

export type ProtocolFilter = "all" | "ssh" | "ftp";

export const PROTOCOL_FILTERS: readonly ProtocolFilter[] = ["all", "ssh", "ftp"];

/** The port a protocol uses when none is given. */
export function defaultPort(protocol: Protocol, ftpsImplicit: boolean): number {
  if (protocol === "ssh") return 22;
  return ftpsImplicit ? 990 : 21;
}

/** A host name as it is written before ":port": IPv6 addresses in brackets. */
export function bracketedHost(host: string): string {
  return host.includes(":") && !host.startsWith("[") ? `[${host}]` : host;
}

type AddressFields = Pick<HostEntry, "username" | "host" | "port" | "protocol" | "ftpsImplicit">;

/** "user@host", with ":port" only when the port is not the protocol's default. */
export function addressLabel(host: AddressFields): string {
  const user = host.username !== "" ? `${host.username}@` : "";
  const port = host.port !== defaultPort(host.protocol, host.ftpsImplicit) ? `:${host.port}` : "";
  return `${user}${bracketedHost(host.host)}${port}`;
}

/** What "Copy Address" puts on the clipboard: user@host, plus ":port" unless the port is 22. */
export function copiedAddress(host: Pick<HostEntry, "username" | "host" | "port">): string {
  return `${host.username}@${host.host}${host.port !== 22 ? `:${host.port}` : ""}`;
}

/** The jump route of an SSH host, or null when it has none. */
export function hostRoute(host: Pick<HostEntry, "protocol" | "proxyJump">): string | null {
  if (host.protocol !== "ssh") return null;
  const route = host.proxyJump?.trim() ?? "";
  return route === "" || route.toLowerCase() === "none" ? null : route;
}

/**
 * Every folder's path: the names from its top-level ancestor down, joined by " / ". The walk up
 * stops at a repeated id, so a cycle in stored parents cannot hang the interface.
 */
export function folderPaths(folders: readonly FolderEntry[]): Map<string, string> {
  const byId = new Map(folders.map((folder) => [folder.id, folder]));
  const paths = new Map<string, string>();
  for (const folder of folders) {
    const names: string[] = [];
    const seen = new Set<string>();
    let current: FolderEntry | undefined = folder;
    while (current && !seen.has(current.id)) {
      seen.add(current.id);
      names.unshift(current.name);
      current = current.parentId === null ? undefined : byId.get(current.parentId);
    }
    paths.set(folder.id, names.join(" / "));
  }
  return paths;
}

/** The query's search words: trimmed, lower-cased, split on white space. */
export function searchTokens(query: string): string[] {
  return query
    .trim()
    .toLowerCase()
    .split(/\s+/)
    .filter((token) => token !== "");
}

/** Whether a host's search text holds every search word. */
export function holdsAllTokens(text: string, tokens: readonly string[]): boolean {
  for (const token of tokens) if (!text.includes(token)) return false;
  return true;
}

export function filterIsActive(query: string, filter: ProtocolFilter): boolean {
  return query.trim() !== "" || filter !== "all";
}

function protocolPasses(protocol: Protocol, filter: ProtocolFilter): boolean {
  if (filter === "all") return true;
  if (filter === "ssh") return protocol === "ssh";
  return protocol === "ftp" || protocol === "ftps";
}

/** The lower-cased text a host is searched in. */
export function searchText(host: HostEntry, folderText: string): string {
  return [host.label, host.host, addressLabel(host), host.protocol, host.group ?? "", folderText, hostRoute(host) ?? ""]
    .join(" ")
    .toLowerCase();
}

/**
 * Precomputed search texts of a library, so that a keystroke only compares words. Hosts without a
 * known folder are searched under the (localised) ungrouped title.
 */
export function searchIndex(
  hosts: readonly HostEntry[],
  paths: ReadonlyMap<string, string>,
  ungroupedTitle: string,
): Map<string, string> {
  const index = new Map<string, string>();
  for (const host of hosts) {
    const folderText = (host.folderId !== null ? paths.get(host.folderId) : undefined) ?? ungroupedTitle;
    index.set(host.id, searchText(host, folderText));
  }
  return index;
}

export function filterHosts(
  hosts: readonly HostEntry[],
  index: ReadonlyMap<string, string>,
  query: string,
  filter: ProtocolFilter,
): HostEntry[] {
  const tokens = searchTokens(query);
  if (tokens.length === 0 && filter === "all") return [...hosts];
  return hosts.filter((host) => {
    if (!protocolPasses(host.protocol, filter)) return false;
    if (tokens.length === 0) return true;
    return holdsAllTokens(index.get(host.id) ?? "", tokens);
  });
}

/** Folder ids with their ancestors, nearest first; stops at a repeated id. */
function ancestry(folderId: string, byId: ReadonlyMap<string, FolderEntry>): string[] {
  const chain: string[] = [];
  const seen = new Set<string>();
  let current = byId.get(folderId);
  while (current && !seen.has(current.id)) {
    seen.add(current.id);
    chain.push(current.id);
    current = current.parentId === null ? undefined : byId.get(current.parentId);
  }
  return chain;
}

/** Each folder's count of filtered hosts in it and below it (0 for folders with none). */
export function folderCounts(filtered: readonly HostEntry[], folders: readonly FolderEntry[]): Map<string, number> {
  const direct = new Map<string, number>();
  for (const host of filtered) {
    if (host.folderId !== null) direct.set(host.folderId, (direct.get(host.folderId) ?? 0) + 1);
  }
  return folderCountsFrom(direct, folders);
}

/** The same from each folder's count of the hosts directly in it. */
export function folderCountsFrom(direct: ReadonlyMap<string, number>, folders: readonly FolderEntry[]): Map<string, number> {
  const byId = new Map(folders.map((folder) => [folder.id, folder]));
  // Each folder's own hosts are added to it and its ancestors once, not once per host.
  const counts = new Map(folders.map((folder) => [folder.id, 0]));
  for (const [folderId, count] of direct) {
    if (!byId.has(folderId)) continue;
    for (const id of ancestry(folderId, byId)) counts.set(id, (counts.get(id) ?? 0) + count);
  }
  return counts;
}

/** Folders by parent id ("" for the top level), each list in library order. */
export function folderChildren(folders: readonly FolderEntry[]): Map<string, FolderEntry[]> {
  const known = new Set(folders.map((folder) => folder.id));
  const children = new Map<string, FolderEntry[]>();
  for (const folder of folders) {
    // A folder whose parent is unknown is shown at the top level rather than lost.
    const key = folder.parentId !== null && known.has(folder.parentId) ? folder.parentId : "";
    const list = children.get(key);
    if (list) list.push(folder);
    else children.set(key, [folder]);
  }
  return children;
}

/**
 * The folders an active filter shows: those whose path holds every search word (protocol filter
 * "all" only), those holding a filtered host directly, and the ancestors of any shown folder.
 * Without an active filter every folder is shown.
 */
export function visibleFolderIds(
  folders: readonly FolderEntry[],
  paths: ReadonlyMap<string, string>,
  filtered: readonly HostEntry[],
  query: string,
  filter: ProtocolFilter,
): Set<string> {
  if (!filterIsActive(query, filter)) return new Set(folders.map((folder) => folder.id));
  const byId = new Map(folders.map((folder) => [folder.id, folder]));
  const tokens = searchTokens(query);
  const shown = new Set<string>();
  const showWithAncestors = (id: string) => {
    for (const ancestor of ancestry(id, byId)) {
      if (shown.has(ancestor)) break;
      shown.add(ancestor);
    }
  };
  if (filter === "all" && tokens.length > 0) {
    for (const folder of folders) {
      const path = (paths.get(folder.id) ?? "").toLowerCase();
      if (tokens.every((token) => path.includes(token))) showWithAncestors(folder.id);
    }
  }
  // Each folder holding a filtered host once, not once per host: a query matching most of a large
  // library would otherwise walk the same ancestry thousands of times.
  const holding = new Set<string>();
  for (const host of filtered) if (host.folderId !== null) holding.add(host.folderId);
  for (const folderId of holding) if (byId.has(folderId)) showWithAncestors(folderId);
  return shown;
}

/** The pinned hosts that pass the filter, in pinning order, each once. */
export function pinnedHosts(pinnedIds: readonly string[], filtered: readonly HostEntry[]): HostEntry[] {
  if (pinnedIds.length === 0) return [];
  const byId = new Map(filtered.map((host) => [host.id, host]));
  const result: HostEntry[] = [];
  const seen = new Set<string>();
  for (const id of pinnedIds) {
    if (seen.has(id)) continue;
    seen.add(id);
    const host = byId.get(id);
    if (host) result.push(host);
  }
  return result;
}

/** Hosts with a live terminal session in any pane, or a connected file session of their tab. */
export function connectedHostIds(tabs: readonly Tab[]): Set<string> {
  const ids = new Set<string>();
  for (const tab of tabs) {
    for (const leaf of leavesOf(tab.splitTree)) {
      if (leaf.sessionId !== null && leaf.hostId !== undefined) ids.add(leaf.hostId);
    }
    if (tab.fileConnStatus === "connected" && tab.hostId !== undefined) ids.add(tab.hostId);
  }
  return ids;
}

/**
 * A folder with every saved host in it and below it, the folder's own hosts first, then each
 * subfolder's in list order.
 */
export function hostsInFolderTree(
  folderId: string,
  hosts: readonly HostEntry[],
  folders: readonly FolderEntry[],
): HostEntry[] {
  const children = folderChildren(folders);
  const result: HostEntry[] = [];
  const seen = new Set<string>();
  const walk = (id: string) => {
    if (seen.has(id)) return;
    seen.add(id);
    for (const host of hosts) if (host.folderId === id) result.push(host);
    for (const child of children.get(id) ?? []) walk(child.id);
  };
  walk(folderId);
  return result;
}
