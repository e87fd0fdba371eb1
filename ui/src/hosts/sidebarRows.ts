// The sidebar's list as flat rows, top to bottom: pinned hosts, the folder tree with its hosts,
// the ungrouped hosts. A flat list lets the sidebar draw only the rows in view, so ten thousand
// hosts cost no more to show than a screenful.

import type { FolderEntry, HostEntry } from "../bridge";
import { runSteps, type Steps } from "../lib/steps";
import {
  filterIsActive,
  folderChildren,
  folderCountsFrom,
  folderPaths,
  holdsAllTokens,
  pinnedHosts,
  searchIndex,
  searchText,
  searchTokens,
  visibleFolderIds,
  type ProtocolFilter,
} from "../models/hostDisplay";

/** Where a host dropped on a row goes: a folder id, or "root" for no folder. */
export type DropTarget = string;
export const ROOT_DROP: DropTarget = "root";

export type SidebarRow =
  | { kind: "pinned-title"; key: string }
  | { kind: "host"; key: string; host: HostEntry; depth: number; drop: DropTarget | null; pinned: boolean }
  | { kind: "folder"; key: string; folder: FolderEntry; depth: number; count: number; expanded: boolean }
  | { kind: "new-folder"; key: string; parentId: string | null; depth: number }
  | { kind: "ungrouped-title"; key: string }
  | { kind: "empty"; key: string }
  | { kind: "loading"; key: string }
  | { kind: "no-matches"; key: string };

export interface SidebarInputs {
  hosts: readonly HostEntry[];
  folders: readonly FolderEntry[];
  query: string;
  filter: ProtocolFilter;
  pins: readonly string[];
  collapsed: Readonly<Record<string, boolean>>;
  /** The folder getting a subfolder, "" for the top level, or null when no input is open. */
  newFolderParent: string | null;
  ungroupedTitle: string;
  /** The library is being read: an empty one is not known to be empty yet. */
  loading?: boolean;
}

/** Hosts placed in the tree: under each known folder, or ungrouped; with the folders' counts. */
export interface Placement {
  folders: readonly FolderEntry[];
  byFolder: Map<string, HostEntry[]>;
  ungrouped: HostEntry[];
  counts: Map<string, number>;
}

/** The parts of the derivation that do not depend on the query, computed once per library. */
export interface LibraryIndex {
  paths: Map<string, string>;
  children: Map<string, FolderEntry[]>;
  /** The whole library placed in the tree: what the list shows without a filter, whatever is collapsed. */
  unfiltered(): Placement;
  /** The hosts' search texts, built on the first search: a load without a query needs none. */
  search(): Map<string, string>;
  /** The same texts by position in the host list. */
  texts(): string[];
}

export function placeHosts(hosts: readonly HostEntry[], folders: readonly FolderEntry[]): Placement {
  return runSteps(placeHostSteps(hosts, folders));
}

/** The same in steps of STEP_ITEMS hosts: the matches of a short query can be most of the library. */
function* placeHostSteps(hosts: readonly HostEntry[], folders: readonly FolderEntry[]): Steps<Placement> {
  const knownFolders = new Set(folders.map((folder) => folder.id));
  const byFolder = new Map<string, HostEntry[]>();
  const direct = new Map<string, number>();
  const ungrouped: HostEntry[] = [];
  for (let i = 0; i < hosts.length; i++) {
    if (i % STEP_ITEMS === STEP_ITEMS - 1) yield;
    const host = hosts[i];
    if (host.folderId !== null && knownFolders.has(host.folderId)) {
      const list = byFolder.get(host.folderId);
      if (list) {
        list.push(host);
        direct.set(host.folderId, list.length);
      } else {
        byFolder.set(host.folderId, [host]);
        direct.set(host.folderId, 1);
      }
    } else {
      ungrouped.push(host);
    }
  }
  return { folders, byFolder, ungrouped, counts: folderCountsFrom(direct, folders) };
}

export function indexLibrary(
  hosts: readonly HostEntry[],
  folders: readonly FolderEntry[],
  ungroupedTitle: string,
): LibraryIndex {
  const paths = folderPaths(folders);
  let search: Map<string, string> | null = null;
  let texts: string[] | null = null;
  let unfiltered: Placement | null = null;
  return {
    paths,
    children: folderChildren(folders),
    unfiltered: () => (unfiltered ??= placeHosts(hosts, folders)),
    search: () => (search ??= searchIndex(hosts, paths, ungroupedTitle)),
    texts: () =>
      (texts ??= hosts.map((host) =>
        searchText(host, (host.folderId !== null ? paths.get(host.folderId) : undefined) ?? ungroupedTitle),
      )),
  };
}

/** Hosts or rows handled between two steps. */
export const STEP_ITEMS = 1000;

/**
 * A filter that remembers its last answer. While the user types on (the new query extends the
 * last one), every host that matches now matched before, so only the last matches are searched;
 * when they all still match, the last answer itself is given back, and when every host matches, the
 * library itself. It works on positions in the
 * library and its aligned search texts: no lookup per host. An answer abandoned half-way is not
 * remembered.
 */
export function createNarrowingFilter() {
  let last: {
    hosts: readonly HostEntry[];
    index: LibraryIndex;
    query: string;
    filter: ProtocolFilter;
    matches: number[];
    result: readonly HostEntry[];
  } | null = null;
  function* steps(
    hosts: readonly HostEntry[],
    index: LibraryIndex,
    query: string,
    filter: ProtocolFilter,
  ): Steps<readonly HostEntry[]> {
    const lowered = query.toLowerCase();
    const narrows =
      last !== null && last.hosts === hosts && last.index === index && last.filter === filter && lowered.startsWith(last.query);
    const tokens = searchTokens(query);
    const texts = tokens.length > 0 ? index.texts() : null;
    const from = narrows ? last!.matches : null;
    const count = from !== null ? from.length : hosts.length;
    const matches: number[] = [];
    for (let k = 0; k < count; k++) {
      if (k % STEP_ITEMS === STEP_ITEMS - 1) yield;
      const i = from !== null ? from[k] : k;
      const protocol = hosts[i].protocol;
      if (filter === "ssh" ? protocol !== "ssh" : filter === "ftp" && protocol !== "ftp" && protocol !== "ftps") continue;
      if (texts !== null && !holdsAllTokens(texts[i], tokens)) continue;
      matches.push(i);
    }
    // Every host kept gives the library itself, whose placement in the tree is made once.
    const result =
      from !== null && matches.length === from.length
        ? last!.result
        : from === null && matches.length === hosts.length
          ? hosts
          : matches.map((i) => hosts[i]);
    last = { hosts, index, query: lowered, filter, matches, result };
    return result;
  }
  const filterLibrary = (hosts: readonly HostEntry[], index: LibraryIndex, query: string, filter: ProtocolFilter) =>
    runSteps(steps(hosts, index, query, filter));
  return Object.assign(filterLibrary, { steps });
}

export type NarrowingFilter = ReturnType<typeof createNarrowingFilter>;

export interface SidebarModel {
  rows: SidebarRow[];
  /** The search the rows answer. */
  query: string;
  filtered: readonly HostEntry[];
  /** Folders exist but no ungrouped host is shown: a drag offers the "Ungrouped" drop zone. */
  needsRootDropZone: boolean;
}

export function buildSidebarRows(
  input: SidebarInputs,
  index: LibraryIndex,
  filterLibrary: NarrowingFilter = createNarrowingFilter(),
): SidebarModel {
  return runSteps(sidebarRowSteps(input, index, filterLibrary));
}

/** Placements of filtered host lists: a key that leaves the matches as they were places none. */
const placements = new WeakMap<readonly HostEntry[], Placement>();

/** The sidebar's rows, built in steps of at most about STEP_ITEMS hosts or rows. */
export function* sidebarRowSteps(input: SidebarInputs, index: LibraryIndex, filterLibrary: NarrowingFilter): Steps<SidebarModel> {
  const { hosts, folders, query, filter } = input;
  const active = filterIsActive(query, filter);
  // Without a filter the library's own placement serves, so opening, closing or collapsing folders
  // walks the folders, not every host.
  const filtered = active ? yield* filterLibrary.steps(hosts, index, query, filter) : hosts;
  // A filter that keeps every host (the first letters of a common word) gives the library itself.
  let placement = active && filtered !== hosts ? placements.get(filtered) : index.unfiltered();
  if (placement === undefined || placement.folders !== folders) {
    placement = yield* placeHostSteps(filtered, folders);
    placements.set(filtered, placement);
  }
  const { byFolder, ungrouped, counts } = placement;
  const shown = active ? visibleFolderIds(folders, index.paths, filtered, query, filter) : null;
  if (active) yield;
  // Every folder shown and open, with or without a filter, is one shape: a search whose first
  // letters keep the whole library gives the rows the library had, without building them again.
  const visible = shown === null || shown.size === folders.length ? null : shown;
  const allExpanded = active || !Object.values(input.collapsed).some((closed) => closed);
  // A key that changes neither the matches nor the folders shown (typing on while every host
  // still matches) gives the rows it gave before.
  const shape: RowShape = {
    index,
    visible: visible === null ? null : [...visible].join("\n"),
    pins: input.pins,
    collapsed: allExpanded ? ALL_EXPANDED : input.collapsed,
    newFolderParent: input.newFolderParent,
    loading: input.loading === true,
  };
  const built = builtRows.get(filtered);
  if (built !== undefined && sameShape(built.shape, shape)) return { ...built.model, query };

  const rows: SidebarRow[] = [];
  const pinned = pinnedHosts(input.pins, filtered);
  if (pinned.length > 0) {
    rows.push({ kind: "pinned-title", key: "pinned-title" });
    for (const host of pinned) rows.push({ kind: "host", key: `pin:${host.id}`, host, depth: 0, drop: null, pinned: true });
  }
  if (input.newFolderParent === "") rows.push({ kind: "new-folder", key: "new-folder:", parentId: null, depth: 0 });

  let sinceStep = 0;
  function* addHosts(hosts: readonly HostEntry[], depth: number, drop: DropTarget): Steps<void> {
    for (const host of hosts) {
      rows.push({ kind: "host", key: `host:${host.id}`, host, depth, drop, pinned: false });
      if (++sinceStep === STEP_ITEMS) {
        sinceStep = 0;
        yield;
      }
    }
  }
  const seen = new Set<string>();
  function* walk(folder: FolderEntry, depth: number): Steps<void> {
    if (seen.has(folder.id) || (visible !== null && !visible.has(folder.id))) return;
    seen.add(folder.id);
    const expanded = allExpanded || input.collapsed[folder.id] !== true;
    rows.push({ kind: "folder", key: `folder:${folder.id}`, folder, depth, count: counts.get(folder.id) ?? 0, expanded });
    if (!expanded) return;
    if (input.newFolderParent === folder.id) {
      rows.push({ kind: "new-folder", key: `new-folder:${folder.id}`, parentId: folder.id, depth: depth + 1 });
    }
    for (const child of index.children.get(folder.id) ?? []) yield* walk(child, depth + 1);
    yield* addHosts(byFolder.get(folder.id) ?? [], depth + 1, folder.id);
  }
  for (const top of index.children.get("") ?? []) yield* walk(top, 0);

  if (ungrouped.length > 0 && folders.length > 0) rows.push({ kind: "ungrouped-title", key: "ungrouped-title" });
  yield* addHosts(ungrouped, 0, ROOT_DROP);

  if (hosts.length === 0) rows.push(input.loading ? { kind: "loading", key: "loading" } : { kind: "empty", key: "empty" });
  else if (active && filtered.length === 0) rows.push({ kind: "no-matches", key: "no-matches" });

  const model = { rows, query, filtered, needsRootDropZone: folders.length > 0 && ungrouped.length === 0 };
  builtRows.set(filtered, { shape, model });
  return model;
}

/** The shape's `collapsed` while every folder is open. */
const ALL_EXPANDED: Readonly<Record<string, boolean>> = Object.freeze({});

/** What the rows of a list of matches depend on besides the matches. */
interface RowShape {
  index: LibraryIndex;
  /** The folders a filter shows, or null without a filter. */
  visible: string | null;
  pins: readonly string[];
  collapsed: Readonly<Record<string, boolean>>;
  newFolderParent: string | null;
  loading: boolean;
}

function sameShape(a: RowShape, b: RowShape): boolean {
  return (
    a.index === b.index &&
    a.visible === b.visible &&
    a.pins === b.pins &&
    a.collapsed === b.collapsed &&
    a.newFolderParent === b.newFolderParent &&
    a.loading === b.loading
  );
}

/** The rows last built for a list of matches, and what they were built from. */
const builtRows = new WeakMap<readonly HostEntry[], { shape: RowShape; model: SidebarModel }>();
