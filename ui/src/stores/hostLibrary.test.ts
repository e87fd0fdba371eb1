import { describe, expect, it, vi } from "vitest";
import type { FolderEntry, HostEntry } from "../bridge";
import { host } from "../test/fixtures";
import { createHostLibrary, UNREADABLE_LIBRARY, type HostLibraryBackend } from "./hostLibrary";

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

  it.each([
    ["renameFolder", ["f", "Ops 2"]],
    ["deleteFolder", ["f"]],
    ["moveHostToFolder", ["a", null]],
  ] as const)("reloads the library after %s", async (action, args) => {
    const api = backend();
    const store = await loaded(api);
    await (store.getState()[action] as (...values: unknown[]) => Promise<void>)(...args);
    expect(api[action]).toHaveBeenCalledWith(...args);
    expect(api.listHosts).toHaveBeenCalledTimes(2);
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
