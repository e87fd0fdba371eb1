// The interface's copy of the saved hosts and folders, and the only writer of the library on the
// interface side: every change goes through an action here, so every reader (sidebar, editor,
// launch review, tab strip, file panes) sees a host the moment it is saved. Failures reject with
// the backend's error text.
//
// The host list is loaded once (and again after an import, which may bring many hosts). Other
// changes are applied here the way the backend applies them, then the list is put in the order
// the backend lists it in, so it reads exactly as a reload would without carrying and redrawing
// every host again; the small folder list is read back from the backend.

import { create } from "zustand";
import { backendApi, errorText, type FolderEntry, type HostEntry, type SaveHostPayload } from "../bridge";
import type { ProtocolFilter } from "../models/hostDisplay";

/** The library commands the store calls. */
export type HostLibraryBackend = Pick<
  typeof backendApi,
  | "listHosts"
  | "listFolders"
  | "saveHost"
  | "deleteHost"
  | "duplicateHost"
  | "importSshConfig"
  | "createFolder"
  | "renameFolder"
  | "deleteFolder"
  | "moveHostToFolder"
>;

export interface HostLibraryStore {
  hosts: HostEntry[];
  folders: FolderEntry[];
  /**
   * True while a reload runs. It starts true: the application root loads the library as soon as
   * it mounts, and nothing may treat the empty lists as "no hosts" before that load ends.
   */
  loading: boolean;
  searchQuery: string;
  selectedProtocolFilter: ProtocolFilter;

  fetchHosts(): Promise<void>;
  saveHost(payload: SaveHostPayload): Promise<HostEntry>;
  deleteHost(id: string): Promise<void>;
  duplicateHost(id: string): Promise<HostEntry>;
  importSshConfig(): Promise<HostEntry[]>;
  createFolder(name: string, parentId: string | null): Promise<FolderEntry>;
  renameFolder(id: string, name: string): Promise<void>;
  deleteFolder(id: string): Promise<void>;
  moveHostToFolder(hostId: string, folderId: string | null): Promise<void>;
  setSearchQuery(query: string): void;
  setProtocolFilter(filter: ProtocolFilter): void;
}

export const UNREADABLE_LIBRARY = "The backend sent an unreadable host library";

/** The group name the backend gives a host outside any folder when it moves or loses its folder. */
export const DEFAULT_GROUP = "Default";

/**
 * Text order as the backend's database compares it: by code point (the byte order of UTF-8), where
 * JavaScript's own comparison of UTF-16 units would put characters past U+FFFF before U+E000–U+FFFF.
 */
export function compareCodePoints(a: string, b: string): number {
  const length = Math.min(a.length, b.length);
  for (let i = 0; i < length; i++) {
    let x = a.charCodeAt(i);
    let y = b.charCodeAt(i);
    if (x === y) continue;
    // Surrogates (U+D800–U+DFFF) stand for code points above every unit from U+E000 up.
    if (x >= 0xd800) x = x <= 0xdfff ? x + 0x2000 : x - 0x800;
    if (y >= 0xd800) y = y <= 0xdfff ? y + 0x2000 : y - 0x800;
    return x - y;
  }
  return a.length - b.length;
}

/** The hosts in the order list_hosts answers with: group, then label; ties keep their order. */
export function inListedOrder(hosts: readonly HostEntry[]): HostEntry[] {
  return [...hosts].sort((a, b) => compareCodePoints(a.group ?? "", b.group ?? "") || compareCodePoints(a.label, b.label));
}

async function withTextError<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (error) {
    throw errorText(error);
  }
}

export function createHostLibrary(api: HostLibraryBackend = backendApi) {
  return create<HostLibraryStore>()((set, get) => {
    const reload = () => get().fetchHosts();
    /**
     * After a change the backend made to folders: their list as it now stands, and the hosts with
     * `change` applied (it returns the same object for a host it leaves alone), in listed order.
     */
    const refresh = async (change: (host: HostEntry, folders: readonly FolderEntry[]) => HostEntry) => {
      const folders = await withTextError(() => api.listFolders());
      if (!Array.isArray(folders)) throw UNREADABLE_LIBRARY;
      let changed = false;
      const hosts = get().hosts.map((host) => {
        const next = change(host, folders);
        changed ||= next !== host;
        return next;
      });
      set({ folders, hosts: changed ? inListedOrder(hosts) : get().hosts });
    };
    return {
      hosts: [],
      folders: [],
      loading: true,
      searchQuery: "",
      selectedProtocolFilter: "all",

      async fetchHosts() {
        set({ loading: true });
        try {
          // Both lists or neither: a failed reload keeps what was shown.
          const [hosts, folders] = await withTextError(() => Promise.all([api.listHosts(), api.listFolders()]));
          if (!Array.isArray(hosts) || !Array.isArray(folders)) throw UNREADABLE_LIBRARY;
          set({ hosts, folders });
        } finally {
          set({ loading: false });
        }
      },

      async saveHost(payload) {
        const saved = await withTextError(() => api.saveHost(payload));
        const hosts = get().hosts;
        const index = hosts.findIndex((host) => host.id === saved.id);
        set({ hosts: index === -1 ? [...hosts, saved] : hosts.map((host, i) => (i === index ? saved : host)) });
        return saved;
      },

      async deleteHost(id) {
        await withTextError(() => api.deleteHost(id));
        set({ hosts: get().hosts.filter((host) => host.id !== id) });
      },

      async duplicateHost(id) {
        const copy = await withTextError(() => api.duplicateHost(id));
        set({ hosts: [...get().hosts, copy] });
        return copy;
      },

      async importSshConfig() {
        const imported = await withTextError(() => api.importSshConfig());
        if (imported.length > 0) await reload();
        return imported;
      },

      async createFolder(name, parentId) {
        const folder = await withTextError(() => api.createFolder(name, parentId));
        set({ folders: [...get().folders, folder] });
        return folder;
      },

      async renameFolder(id, name) {
        await withTextError(() => api.renameFolder(id, name));
        // The hosts directly in the folder take its new name (as the backend stored it) as group.
        await refresh((host, folders) => {
          const renamed = folders.find((folder) => folder.id === id);
          return host.folderId === id && renamed && host.group !== renamed.name ? { ...host, group: renamed.name } : host;
        });
      },

      async deleteFolder(id) {
        const parentId = get().folders.find((folder) => folder.id === id)?.parentId ?? null;
        await withTextError(() => api.deleteFolder(id));
        // Its hosts move up to its parent (or to no folder) and show the default group.
        await refresh((host) => (host.folderId === id ? { ...host, folderId: parentId, group: DEFAULT_GROUP } : host));
      },

      async moveHostToFolder(hostId, folderId) {
        const target = folderId !== null && folderId.trim() !== "" ? folderId : null;
        await withTextError(() => api.moveHostToFolder(hostId, folderId));
        await refresh((host, folders) => {
          if (host.id !== hostId) return host;
          const group = (target !== null ? folders.find((folder) => folder.id === target)?.name : undefined) ?? DEFAULT_GROUP;
          return { ...host, folderId: target, group };
        });
      },

      setSearchQuery(query) {
        set({ searchQuery: query });
      },

      setProtocolFilter(filter) {
        set({ selectedProtocolFilter: filter });
      },
    };
  });
}

export const useHostLibrary = createHostLibrary();
