// Which saved hosts the host overview shows and under which heading: the protocol and route
// filters, the shared search, then one group per folder path or group name.

import type { FolderEntry, HostEntry } from "../bridge";
import { folderPaths, holdsAllTokens, hostRoute, searchText, searchTokens, type ProtocolFilter } from "../models/hostDisplay";
import { readStored, writeStored } from "../lib/storage";
import { runSteps, type Steps } from "../lib/steps";

export const OVERVIEW_VIEW_KEY = "tarnwick_host_overview_view";
export type OverviewView = "list" | "cards";

export interface OverviewGroup {
  id: string;
  label: string;
  hosts: HostEntry[];
}

export function readOverviewView(): OverviewView {
  return readStored(OVERVIEW_VIEW_KEY) === "cards" ? "cards" : "list";
}

export function storeOverviewView(view: OverviewView): void {
  writeStored(OVERVIEW_VIEW_KEY, view);
}

/** Each host's group: the part of the grouping that no query or filter changes. */
interface Placed {
  id: string;
  label: string;
  routed: boolean;
}

/** The last search finished over a library: what it asked and the positions of the hosts it kept. */
interface LastSearch {
  /** Lower-cased. */
  query: string;
  filter: ProtocolFilter;
  routedOnly: boolean;
  matches: number[];
}

interface PlacedLibrary {
  folders: readonly FolderEntry[];
  ungroupedTitle: string;
  placed: Placed[];
  /** The hosts' search texts, made on the first search: showing the library needs none. */
  texts: string[] | null;
  /** Each group's place in the overview (by label, ungrouped last), made once, not sorted per key. */
  rank: Map<string, number> | null;
  last: LastSearch | null;
}

/** Kept per library (the store's host list) and rebuilt when the folders or the title change. */
const placedByLibrary = new WeakMap<readonly HostEntry[], PlacedLibrary>();

function placeHosts(hosts: readonly HostEntry[], folders: readonly FolderEntry[], ungroupedTitle: string): PlacedLibrary {
  const kept = placedByLibrary.get(hosts);
  if (kept && kept.folders === folders && kept.ungroupedTitle === ungroupedTitle) return kept;
  const paths = folderPaths(folders);
  const placed = hosts.map((host): Placed => {
    const path = host.folderId !== null ? paths.get(host.folderId) : undefined;
    const group = host.group?.trim() ?? "";
    let id: string;
    let label: string;
    if (path !== undefined) {
      id = `folder-${host.folderId}`;
      label = path;
    } else if (group !== "" && group !== "Default") {
      id = `group-${group}`;
      label = group;
    } else {
      id = "ungrouped";
      label = ungroupedTitle;
    }
    return { id, label, routed: hostRoute(host) !== null };
  });
  const library: PlacedLibrary = { folders, ungroupedTitle, placed, texts: null, rank: null, last: null };
  placedByLibrary.set(hosts, library);
  return library;
}

function searchTexts(hosts: readonly HostEntry[], library: PlacedLibrary): string[] {
  return (library.texts ??= hosts.map((host, i) => searchText(host, library.placed[i].label)));
}

/** Builds the library's search texts ahead of the first search, so that its first key does not wait for them. */
export function prepareOverviewSearch(hosts: readonly HostEntry[], folders: readonly FolderEntry[], ungroupedTitle: string): void {
  searchTexts(hosts, placeHosts(hosts, folders, ungroupedTitle));
}

export function groupOverviewHosts(...args: Parameters<typeof overviewGroupSteps>): OverviewGroup[] {
  return runSteps(overviewGroupSteps(...args));
}

function groupRanks(library: PlacedLibrary): Map<string, number> {
  if (library.rank !== null) return library.rank;
  const labels = new Map<string, string>();
  for (const { id, label } of library.placed) labels.set(id, label);
  const ids = [...labels.keys()].sort((a, b) => {
    if (a === "ungrouped") return b === "ungrouped" ? 0 : 1;
    if (b === "ungrouped") return -1;
    return labels.get(a)!.localeCompare(labels.get(b)!);
  });
  return (library.rank = new Map(ids.map((id, i) => [id, i])));
}

/** Hosts grouped between two steps. */
const STEP_HOSTS = 2000;

/**
 * The same grouping in steps of STEP_HOSTS hosts, so a search of a large library never holds a key.
 * While the user types on (the new query extends the last finished one, with the same filters),
 * every host kept now was kept before, so only the last matches are searched.
 */
export function* overviewGroupSteps(
  hosts: readonly HostEntry[],
  folders: readonly FolderEntry[],
  query: string,
  filter: ProtocolFilter,
  routedOnly: boolean,
  ungroupedTitle: string,
): Steps<OverviewGroup[]> {
  const library = placeHosts(hosts, folders, ungroupedTitle);
  const { placed } = library;
  const lowered = query.toLowerCase();
  const last = library.last;
  const from =
    last !== null && last.filter === filter && last.routedOnly === routedOnly && lowered.startsWith(last.query)
      ? last.matches
      : null;
  const tokens = searchTokens(query);
  const texts = tokens.length === 0 ? null : searchTexts(hosts, library);
  const groups = new Map<string, OverviewGroup>();
  const matches: number[] = [];
  const count = from !== null ? from.length : hosts.length;
  for (let k = 0; k < count; k++) {
    if (k % STEP_HOSTS === STEP_HOSTS - 1) yield;
    const i = from !== null ? from[k] : k;
    const host = hosts[i];
    const { id, label, routed } = placed[i];
    if (routedOnly && filter === "ssh" && !routed) continue;
    if (filter === "ssh" && host.protocol !== "ssh") continue;
    if (filter === "ftp" && host.protocol === "ssh") continue;
    if (texts !== null && !holdsAllTokens(texts[i], tokens)) continue;
    matches.push(i);
    const entry = groups.get(id);
    if (entry) entry.hosts.push(host);
    else groups.set(id, { id, label, hosts: [host] });
  }
  // Remembered only once finished: a search abandoned half-way kept no complete list.
  library.last = { query: lowered, filter, routedOnly, matches };
  const rank = groupRanks(library);
  return [...groups.values()].sort((a, b) => rank.get(a.id)! - rank.get(b.id)!);
}

/** Heights of the drawn overview, fixed so that only the groups and hosts in view are drawn. */
export const OVERVIEW_METRICS = {
  header: 26,
  groupGap: 20,
  listItem: 64,
  cardItem: 118,
  cardGap: 12,
  cardMinWidth: 260,
} as const;

export interface OverviewBlock {
  group: OverviewGroup;
  /** Top edge of the group's heading inside the body. */
  top: number;
  /** Items per line: 1 in the list, as many cards as fit in the grid. */
  columns: number;
  /** Lines of items. */
  lines: number;
  /** Distance from one line's top to the next. */
  pitch: number;
  itemHeight: number;
}

export interface OverviewLayout {
  blocks: OverviewBlock[];
  /** Top edges of the blocks with the end of the last as the final entry. */
  tops: number[];
  height: number;
}

/** Where each group and line of hosts stands for the given view and body width. */
export function overviewLayout(groups: readonly OverviewGroup[], view: OverviewView, width: number): OverviewLayout {
  const m = OVERVIEW_METRICS;
  const columns = view === "cards" ? Math.max(1, Math.floor((width + m.cardGap) / (m.cardMinWidth + m.cardGap))) : 1;
  const itemHeight = view === "cards" ? m.cardItem : m.listItem;
  const pitch = view === "cards" ? m.cardItem + m.cardGap : m.listItem;
  const blocks: OverviewBlock[] = [];
  const tops: number[] = [];
  let top = 0;
  for (const group of groups) {
    const lines = Math.ceil(group.hosts.length / columns);
    blocks.push({ group, top, columns, lines, pitch, itemHeight });
    tops.push(top);
    top += m.header + (lines > 0 ? lines * pitch - (pitch - itemHeight) : 0) + m.groupGap;
  }
  tops.push(top);
  return { blocks, tops, height: Math.max(0, top - (blocks.length > 0 ? m.groupGap : 0)) };
}
