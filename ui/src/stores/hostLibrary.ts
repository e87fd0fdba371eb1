// The interface's copy of the saved hosts and folders, and the only writer of the library on the
// interface side: every change goes through an action here, so every reader (sidebar, editor,
// launch review, tab strip, file panes) sees a host the moment it is saved. Failures reject with
// the backend's error text.

import { create } from "zustand";
import { backendApi, errorText, type FolderEntry, type HostEntry, type SaveHostPayload } from "../bridge";
import type { ProtocolFilter } from "../hosts/hostDisplay";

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
        await reload();
      },

      async deleteFolder(id) {
        await withTextError(() => api.deleteFolder(id));
        await reload();
      },

      async moveHostToFolder(hostId, folderId) {
        await withTextError(() => api.moveHostToFolder(hostId, folderId));
        await reload();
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
