// Which saved hosts the host overview shows and under which heading: the protocol and route
// filters, the shared search, then one group per folder path or group name.

import type { FolderEntry, HostEntry } from "../bridge";
import { folderPaths, hostRoute, searchText, searchTokens, type ProtocolFilter } from "../hosts/hostDisplay";
import { readStored, writeStored } from "../lib/storage";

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

export function groupOverviewHosts(
  hosts: readonly HostEntry[],
  folders: readonly FolderEntry[],
  query: string,
  filter: ProtocolFilter,
  routedOnly: boolean,
  ungroupedTitle: string,
): OverviewGroup[] {
  const paths = folderPaths(folders);
  const tokens = searchTokens(query);
  const groups = new Map<string, OverviewGroup>();
  for (const host of hosts) {
    if (routedOnly && filter === "ssh" && hostRoute(host) === null) continue;
    if (filter === "ssh" && host.protocol !== "ssh") continue;
    if (filter === "ftp" && host.protocol === "ssh") continue;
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
    const text = searchText(host, label);
    if (!tokens.every((token) => text.includes(token))) continue;
    const entry = groups.get(id) ?? { id, label, hosts: [] };
    entry.hosts.push(host);
    groups.set(id, entry);
  }
  return [...groups.values()].sort((a, b) => {
    if (a.id === "ungrouped") return b.id === "ungrouped" ? 0 : 1;
    if (b.id === "ungrouped") return -1;
    return a.label.localeCompare(b.label);
  });
}
