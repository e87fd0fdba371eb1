import { beforeEach, describe, expect, it } from "vitest";
import type { Channel } from "../bridge/channel";
import type { UpdateCheckResult, UpdateDownloadProgress } from "../bridge/types";
import { deferred } from "../test/render";
import { SKIPPED_UPDATE_KEY, createUpdateStore, shouldOfferUpdate, updateHost, type UpdateBackend } from "./updateStore";

function result(change: Partial<UpdateCheckResult> = {}): UpdateCheckResult {
  return {
    hasUpdate: true,
    currentVersion: "1.0.0",
    latestVersion: "1.2.0",
    pubDate: null,
    mandatory: false,
    notes: "",
    notesEn: null,
    downloadUrl: "https://updates.example/tool.deb",
    sha256: "a".repeat(64),
    homepage: null,
    platformKey: "linux-x86_64",
    manifestUrl: "https://updates.example/latest.json",
    ...change,
  };
}

function backend(overrides: Partial<UpdateBackend> = {}): UpdateBackend & { downloads: unknown[][] } {
  const downloads: unknown[][] = [];
  return {
    downloads,
    checkForUpdate: async () => result(),
    downloadAndLaunchUpdate: async (url, sha, channel) => {
      downloads.push([url, sha]);
      channel.onmessage({ downloadedBytes: 5, totalBytes: null, percent: null, stage: "downloading" });
      return "/home/u/Downloads/tool.deb";
    },
    ...overrides,
  };
}

beforeEach(() => localStorage.clear());

describe("update checks", () => {
  it("offers a found update in the background without opening the dialog", async () => {
    const store = createUpdateStore(backend());
    await store.getState().checkForUpdate();
    expect(store.getState().status).toBe("available");
    expect(store.getState().modalOpen).toBe(false);
    expect(shouldOfferUpdate(store.getState())).toBe(true);
  });

  it("keeps a skipped version quiet unless it is mandatory", async () => {
    localStorage.setItem(SKIPPED_UPDATE_KEY, "1.2.0");
    const quiet = createUpdateStore(backend());
    await quiet.getState().checkForUpdate();
    expect(shouldOfferUpdate(quiet.getState())).toBe(false);

    const mandatory = createUpdateStore(backend({ checkForUpdate: async () => result({ mandatory: true }) }));
    await mandatory.getState().checkForUpdate();
    expect(shouldOfferUpdate(mandatory.getState())).toBe(true);
  });

  it("stores the skipped version and closes the dialog", async () => {
    const store = createUpdateStore(backend());
    await store.getState().checkForUpdate(true);
    expect(store.getState().modalOpen).toBe(true);
    store.getState().skipCurrentUpdate();
    expect(localStorage.getItem(SKIPPED_UPDATE_KEY)).toBe("1.2.0");
    expect(store.getState().modalOpen).toBe(false);
    expect(shouldOfferUpdate(store.getState())).toBe(false);
  });

  it("keeps the last result when a background check fails and reports a manual failure", async () => {
    let fail = false;
    const store = createUpdateStore(
      backend({
        checkForUpdate: async () => {
          if (fail) throw "Timed out checking updates.example: deadline has elapsed";
          return result();
        },
      }),
    );
    await store.getState().checkForUpdate();
    fail = true;
    await store.getState().checkForUpdate();
    expect(store.getState().status).toBe("idle");
    expect(store.getState().info?.latestVersion).toBe("1.2.0");
    expect(store.getState().modalOpen).toBe(false);

    await store.getState().checkForUpdate(true);
    expect(store.getState().status).toBe("error");
    expect(store.getState().errorMessage).toBe("Timed out checking updates.example: deadline has elapsed");
    expect(store.getState().modalOpen).toBe(true);
  });

  it("ignores a manual check while one runs", async () => {
    const pending = deferred<UpdateCheckResult>();
    let calls = 0;
    const store = createUpdateStore(
      backend({
        checkForUpdate: () => {
          calls += 1;
          return pending.promise;
        },
      }),
    );
    const background = store.getState().checkForUpdate();
    await store.getState().checkForUpdate(true);
    expect(calls).toBe(1);
    expect(store.getState().modalOpen).toBe(false);
    pending.resolve(result({ hasUpdate: false }));
    await background;
    expect(store.getState().status).toBe("up-to-date");
  });

  it("names the manifest's host", () => {
    expect(updateHost(result())).toBe("updates.example");
    expect(updateHost(null)).toBe("updates.tarnwick.app");
  });
});

describe("installer download", () => {
  it("passes the checked address and digest and follows the progress records", async () => {
    const api = backend();
    const store = createUpdateStore(api);
    await store.getState().checkForUpdate(true);
    await store.getState().startDownload();
    expect(api.downloads).toEqual([["https://updates.example/tool.deb", "a".repeat(64)]]);
    expect(store.getState().progress?.stage).toBe("downloading");
    expect(store.getState().downloadedPath).toBe("/home/u/Downloads/tool.deb");
    expect(store.getState().downloading).toBe(false);
  });

  it("cannot be closed while downloading and shows a failure afterwards", async () => {
    const pending = deferred<string>();
    let channel: Channel<UpdateDownloadProgress> | null = null;
    const store = createUpdateStore(
      backend({
        downloadAndLaunchUpdate: (_url, _sha, c) => {
          channel = c;
          return pending.promise;
        },
      }),
    );
    await store.getState().checkForUpdate(true);
    const running = store.getState().startDownload();
    expect(store.getState().progress).toEqual({ downloadedBytes: 0, totalBytes: null, percent: 0, stage: "connecting" });
    store.getState().closeModal();
    expect(store.getState().modalOpen).toBe(true);
    await store.getState().startDownload();  // a second one does not start
    expect(channel).not.toBeNull();
    pending.reject("SHA-256 verification failed for downloaded update");
    await running;
    expect(store.getState().errorMessage).toBe("SHA-256 verification failed for downloaded update");
    store.getState().closeModal();
    expect(store.getState().modalOpen).toBe(false);
  });

  it("does nothing without a download address", async () => {
    const api = backend({ checkForUpdate: async () => result({ downloadUrl: null }) });
    const store = createUpdateStore(api);
    await store.getState().checkForUpdate();
    await store.getState().startDownload();
    expect(api.downloads).toEqual([]);
  });
});
