import { describe, expect, it, vi } from "vitest";
import type { FolderEntry, HostEntry } from "../bridge";
import { host } from "../test/fixtures";
import { compareCodePoints, createHostLibrary, inListedOrder, UNREADABLE_LIBRARY, type HostLibraryBackend } from "./hostLibrary";

const A = host({ id: "a", label: "a" });
const B = host({ id: "b", label: "b" });
const OPS: FolderEntry = { id: "f", name: "Ops", parentId: null };

function backend(change: Partial<Record<keyof HostLibraryBackend, unknown>> = {}) {
  const api = {
    listHosts: vi.fn(async (): Promise<HostEntry[]> => [A, B]),
    listFolders: vi.fn(async (): Promise<FolderEntry[]> => [OPS]),
    saveHost: vi.fn(async (_payload: unknown): Promise<HostEntry> => A),
    deleteHost: vi.fn(async () => undefined),
    duplicateHost: vi.fn(async () => host({ id: "c", label: "a (copy)" })),
    importSshConfig: vi.fn(async () => [] as HostEntry[]),
    createFolder: vi.fn(async (_name: string, _parent: string | null): Promise<FolderEntry> => OPS),
    renameFolder: vi.fn(async () => undefined),
    deleteFolder: vi.fn(async () => undefined),
    moveHostToFolder: vi.fn(async () => undefined),
  };
  return Object.assign(api, change) as typeof api;
}

type FakeBackend = ReturnType<typeof backend>;
const asBackend = (api: FakeBackend) => api as unknown as HostLibraryBackend;

async function loaded(api: FakeBackend = backend()) {
  const store = createHostLibrary(asBackend(api));
  await store.getState().fetchHosts();
  return store;
}

describe("host library store", () => {
  it("starts loading, loads both lists, and keeps them when a reload fails", async () => {
    const api = backend();
    const store = createHostLibrary(asBackend(api));
    expect(store.getState().loading).toBe(true);
    await store.getState().fetchHosts();
    expect(store.getState()).toMatchObject({ hosts: [A, B], folders: [OPS], loading: false });

    api.listFolders.mockRejectedValueOnce("database is locked");
    await expect(store.getState().fetchHosts()).rejects.toBe("database is locked");
    expect(store.getState()).toMatchObject({ hosts: [A, B], folders: [OPS], loading: false });

    api.listHosts.mockResolvedValueOnce(null as unknown as HostEntry[]);
    await expect(store.getState().fetchHosts()).rejects.toBe(UNREADABLE_LIBRARY);
    expect(store.getState().hosts).toEqual([A, B]);
  });

  it("replaces a saved host in place and appends a new one", async () => {
    const api = backend();
    const store = await loaded(api);
    const renamed = { ...A, label: "renamed" };
    api.saveHost.mockResolvedValueOnce(renamed);
    await store.getState().saveHost({ id: "a" } as never);
    const fresh = host({ id: "z", label: "new" });
    api.saveHost.mockResolvedValueOnce(fresh);
    await expect(store.getState().saveHost({} as never)).resolves.toBe(fresh);
    expect(store.getState().hosts.map((entry) => entry.label)).toEqual(["renamed", "b", "new"]);
  });

  it("removes a deleted host and appends a clone and a new folder without a reload", async () => {
    const api = backend();
    const store = await loaded(api);
    await store.getState().deleteHost("a");
    await store.getState().duplicateHost("b");
    api.createFolder.mockResolvedValueOnce({ id: "g", name: "New", parentId: "f" });
    await store.getState().createFolder("New", "f");
    expect(api.createFolder).toHaveBeenCalledWith("New", "f");
    expect(store.getState().hosts.map((entry) => entry.id)).toEqual(["b", "c"]);
    expect(store.getState().folders.map((entry) => entry.id)).toEqual(["f", "g"]);
    expect(api.listHosts).toHaveBeenCalledTimes(1);
  });

  // What the backend's own listing would hold after each folder change, applied without loading
  // the hosts again: groups follow folder names, the list stays in the backend's order (group,
  // then label, by code point), and the folders are read back.
  describe("folder changes without a reload", () => {
    const DEV: FolderEntry = { id: "d", name: "Dev", parentId: "f" };
    const web = host({ id: "web", label: "web", group: "Ops", folderId: "f" });
    const db = host({ id: "db", label: "db", group: "Ops", folderId: "f" });
    const api1 = host({ id: "api", label: "api", group: "Dev", folderId: "d" });
    const loose = host({ id: "loose", label: "loose", group: "Default", folderId: null });
    const setup = async (folders: FolderEntry[]) => {
      const api = backend({
        listHosts: vi.fn(async () => [api1, loose, db, web]),
        listFolders: vi.fn(async () => [OPS, DEV]),
      });
      const store = await loaded(api);
      api.listFolders.mockResolvedValueOnce(folders);
      return { api, store };
    };
    const listed = (hosts: HostEntry[]) => hosts.map((entry) => `${entry.id}:${entry.group}:${entry.folderId}`);

    it("renames the group of the folder's own hosts and puts them in order", async () => {
      const { api, store } = await setup([{ ...OPS, name: "Apps" }, DEV]);
      await store.getState().renameFolder("f", "  Apps ");
      expect(api.renameFolder).toHaveBeenCalledWith("f", "  Apps ");
      expect(listed(store.getState().hosts)).toEqual(["db:Apps:f", "web:Apps:f", "loose:Default:null", "api:Dev:d"]);
      expect(store.getState().folders[0].name).toBe("Apps");
      expect(api.listHosts).toHaveBeenCalledTimes(1);
    });

    it("moves a deleted folder's hosts to its parent under the default group", async () => {
      const { store } = await setup([OPS]);
      await store.getState().deleteFolder("d");
      expect(listed(store.getState().hosts)).toEqual(["api:Default:f", "loose:Default:null", "db:Ops:f", "web:Ops:f"]);
      expect(store.getState().folders).toEqual([OPS]);
    });

    it.each([
      ["d", "web:Dev:d"],
      [null, "web:Default:null"],
      ["  ", "web:Default:null"],
      ["gone", "web:Default:gone"],
    ])("moves a host to %j with the folder's name as its group", async (folderId, moved) => {
      const { api, store } = await setup([OPS, DEV]);
      const before = store.getState().hosts;
      await store.getState().moveHostToFolder("web", folderId);
      expect(api.moveHostToFolder).toHaveBeenCalledWith("web", folderId);
      const after = store.getState().hosts;
      expect(listed(after)).toContain(moved);
      expect(after.map((entry) => entry.group)).toEqual([...after.map((entry) => entry.group)].sort());
      // The hosts that did not change are the same objects: nothing else is drawn again.
      for (const entry of after) if (entry.id !== "web") expect(before).toContain(entry);
      expect(api.listHosts).toHaveBeenCalledTimes(1);
    });

    it("rejects when the folders cannot be read back, keeping the hosts", async () => {
      const { api, store } = await setup([OPS, DEV]);
      api.listFolders.mockReset();
      api.listFolders.mockRejectedValue("database is locked");
      const before = store.getState().hosts;
      await expect(store.getState().moveHostToFolder("web", "d")).rejects.toBe("database is locked");
      expect(store.getState().hosts).toBe(before);
    });
  });

  it.each([
    [["b", "a"], ["a", "b"]],
    [["é", "z", "Z"], ["Z", "z", "é"]],
    // U+1F680 sorts after U+FF5E by code point, though its first UTF-16 unit is smaller.
    [["\u{1F680}", "\uFF5E", "a"], ["a", "\uFF5E", "\u{1F680}"]],
    [["ab", "a", ""], ["", "a", "ab"]],
  ])("orders %j by code point as %j", (input, expected) => {
    expect([...input].sort(compareCodePoints)).toEqual(expected);
  });

  it("keeps equal group and label in their order", () => {
    const one = host({ id: "1", label: "x", group: "g" });
    const two = host({ id: "2", label: "x", group: "g" });
    const first = host({ id: "0", label: "a", group: "g" });
    expect(inListedOrder([one, two, first]).map((entry) => entry.id)).toEqual(["0", "1", "2"]);
  });

  it("reloads after an import only when it brought hosts", async () => {
    const api = backend();
    const store = await loaded(api);
    await store.getState().importSshConfig();
    expect(api.listHosts).toHaveBeenCalledTimes(1);
    api.importSshConfig.mockResolvedValueOnce([host({ id: "i" })]);
    await expect(store.getState().importSshConfig()).resolves.toHaveLength(1);
    expect(api.listHosts).toHaveBeenCalledTimes(2);
  });

  it("rejects with the backend's text and leaves the lists as they were", async () => {
    const api = backend({ deleteHost: vi.fn(async () => Promise.reject({ message: "Host not found" })) });
    const store = await loaded(api);
    await expect(store.getState().deleteHost("a")).rejects.toBe("Host not found");
    expect(store.getState().hosts).toEqual([A, B]);
  });
});
