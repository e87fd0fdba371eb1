// The interface's copy of the saved hosts and folders. So far it only loads them (the launch
// review looks hosts up here); editing actions and the filter fields arrive with the sidebar.

import { create } from "zustand";
import { backendApi, type FolderEntry, type HostEntry } from "../bridge";

export interface HostLibraryStore {
  hosts: HostEntry[];
  folders: FolderEntry[];
  /**
   * True while a reload runs. It starts true: the application root loads the library as soon as
   * it mounts, and nothing may treat the empty lists as "no hosts" before that load ends.
   */
  loading: boolean;
  fetchHosts(): Promise<void>;
}

export function createHostLibrary() {
  return create<HostLibraryStore>()((set) => ({
    hosts: [],
    folders: [],
    loading: true,
    async fetchHosts() {
      set({ loading: true });
      try {
        const [hosts, folders] = await Promise.all([backendApi.listHosts(), backendApi.listFolders()]);
        set({ hosts, folders });
      } finally {
        set({ loading: false });
      }
    },
  }));
}

export const useHostLibrary = createHostLibrary();
