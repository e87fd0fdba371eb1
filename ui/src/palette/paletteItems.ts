// What the command palette lists for a query: open tabs, saved hosts and a few actions, each
// group in its own order and cut to its own limit. Pure, so the ranking is tested as a table.

import type { FolderEntry, HostEntry, Protocol } from "../bridge";
import { addressLabel, folderPaths, searchText, searchTokens } from "../models/hostDisplay";
import type { Tab } from "../models/tabModel";

export const MAX_TAB_RESULTS = 6;
export const MAX_HOST_RESULTS = 12;
export const CONTAINER_KEYWORDS: readonly string[] = ["k3s", "k8s", "kubernetes", "kubectl", "docker", "compose"];

export type PaletteIcon = "tab" | Protocol | "local" | "quick" | "add" | "tips" | "import" | "settings" | "sync";

export interface PaletteItem {
  id: string;
  label: string;
  detail?: string;
  icon: PaletteIcon;
  keywords?: string;
  /** Host items: a files button runs them in the files view. */
  files?: boolean;
  run(files: boolean): void;
}

export interface PaletteActions {
  openLocalTab(): void;
  openQuickConnect(): void;
  addHost(): void;
  openCommandTips(search: string): void;
  openImport(): void;
  openSettings(): void;
  toggleBroadcast(): void;
  setActiveTab(id: string): void;
  openHostTab(host: HostEntry, files: boolean): void;
}

export interface PaletteLabels {
  local: string;
  quick: string;
  add: string;
  commandTips: string;
  import: string;
  settings: string;
  syncInput: string;
  stopSync: string;
  openTab: string;
}

export interface PaletteInput {
  query: string;
  tabs: readonly Tab[];
  hosts: readonly HostEntry[];
  folders: readonly FolderEntry[];
  broadcastEnabled: boolean;
  /** Some tab has at least one terminal pane. */
  anyPane: boolean;
  labels: PaletteLabels;
  actions: PaletteActions;
}

export function holdsContainerKeyword(query: string): boolean {
  return searchTokens(query).some((token) => CONTAINER_KEYWORDS.includes(token));
}

/**
 * The hosts' search texts for the palette (folder path when the folder is known, else the group),
 * built once per library and kept while the store holds the same lists.
 */
const searchTextsByLibrary = new WeakMap<readonly HostEntry[], { folders: readonly FolderEntry[]; texts: string[] }>();
export function paletteSearchTexts(hosts: readonly HostEntry[], folders: readonly FolderEntry[]): string[] {
  const kept = searchTextsByLibrary.get(hosts);
  if (kept && kept.folders === folders) return kept.texts;
  const paths = folderPaths(folders);
  const texts = hosts.map((host) => {
    const folderText = (host.folderId !== null ? paths.get(host.folderId) : undefined) ?? host.group ?? "";
    return searchText(host, folderText);
  });
  searchTextsByLibrary.set(hosts, { folders, texts });
  return texts;
}

export function paletteItems(input: PaletteInput): PaletteItem[] {
  const { query, labels, actions } = input;
  const tokens = searchTokens(query);
  const matches = (text: string) => tokens.every((token) => text.includes(token));

  const tabItems: PaletteItem[] = input.tabs
    .filter((tab) => matches(tab.title.toLowerCase()))
    .slice(0, MAX_TAB_RESULTS)
    .map((tab) => ({ id: `tab-${tab.id}`, label: tab.title, detail: labels.openTab, icon: "tab", run: () => actions.setActiveTab(tab.id) }));

  // Only the first few matches are listed: the search stops there.
  const texts = paletteSearchTexts(input.hosts, input.folders);
  const matchingHosts: HostEntry[] = [];
  for (let i = 0; i < input.hosts.length && matchingHosts.length < MAX_HOST_RESULTS; i++) {
    if (matches(texts[i])) matchingHosts.push(input.hosts[i]);
  }
  const hostItems: PaletteItem[] = matchingHosts.map((host) => ({
      id: `host-${host.id}`,
      label: host.label,
      detail: addressLabel(host),
      icon: host.protocol,
      files: true,
      run: (files: boolean) => actions.openHostTab(host, files),
    }));

  const trimmed = query.trim();
  const all: PaletteItem[] = [
    { id: "local", label: labels.local, icon: "local", run: actions.openLocalTab },
    { id: "quick", label: labels.quick, icon: "quick", run: actions.openQuickConnect },
    { id: "add", label: labels.add, icon: "add", run: actions.addHost },
    {
      id: "command-tips",
      label: labels.commandTips,
      icon: "tips",
      keywords: "linux命令",
      run: () => actions.openCommandTips(holdsContainerKeyword(query) ? trimmed : ""),
    },
    {
      id: "import",
      label: labels.import,
      icon: "import",
      keywords: "aws ec2 digitalocean droplet azure cloud import 云主机 导入",
      run: actions.openImport,
    },
    { id: "settings", label: labels.settings, icon: "settings", run: actions.openSettings },
  ];
  if (input.anyPane) {
    all.push({
      id: "sync",
      label: input.broadcastEnabled ? labels.stopSync : labels.syncInput,
      icon: "sync",
      run: actions.toggleBroadcast,
    });
  }
  const actionItems = holdsContainerKeyword(query)
    ? all.filter((item) => item.id === "command-tips")
    : all.filter((item) => matches([item.label, item.keywords ?? ""].join(" ").toLowerCase()));

  return [...tabItems, ...hostItems, ...actionItems];
}

/** The selection after a step, wrapping at both ends. */
export function steppedIndex(index: number, step: 1 | -1, count: number): number {
  if (count === 0) return 0;
  return (index + step + count) % count;
}
