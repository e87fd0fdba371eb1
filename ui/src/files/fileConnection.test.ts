import { describe, expect, it, vi } from "vitest";
import type { RemoteConnectResult } from "../bridge";
import type { Tab } from "../models/tabModel";
import { createFileConnectionFlow } from "./fileConnection";

function sshTab(extra: Partial<Tab> = {}): Tab {
  return { id: "v1", title: "box", kind: "ssh", hostId: "h1", colorTag: "#fff", viewMode: "files", fileConnStatus: "idle", ...extra };
}

function harness(tabs: Tab[]) {
  let state = { tabs, dockedFileTabs: [] as Tab[] };
  const store = { getState: () => state, setState: (next: typeof state) => (state = next) };
  const pending: { resolve: (r: RemoteConnectResult) => void; reject: (e: unknown) => void }[] = [];
  const api = {
    connectRemoteFiles: vi.fn(() => new Promise<RemoteConnectResult>((resolve, reject) => pending.push({ resolve, reject }))),
    disconnectRemoteFiles: vi.fn(async () => {}),
  };
  let n = 0;
  const flow = createFileConnectionFlow(store, api, () => `attempt-${++n}`);
  return { flow, api, pending, tab: () => state.tabs[0], remove: () => (state = { ...state, tabs: [] }) };
}

describe("file connection of a view", () => {
  it("connects once, rides the pane of the same host, and keeps the host's own start folder", async () => {
    const tab = sshTab({
      viewMode: "split",
      initialRemoteDir: "/srv",
      splitTree: { kind: "leaf", paneId: "p1", sessionId: "s1", title: "box", protocol: "ssh", hostId: "h1" },
    });
    const h = harness([tab]);
    const first = h.flow.ensureFileConnection("v1");
    void h.flow.ensureFileConnection("v1");
    expect(h.api.connectRemoteFiles).toHaveBeenCalledTimes(1);
    expect(h.api.connectRemoteFiles).toHaveBeenCalledWith({ hostId: "h1", quickConfig: null, sshSessionId: "s1", authAttemptId: "attempt-1" });
    expect(h.tab()).toMatchObject({ fileConnStatus: "connecting", fileConnAttemptId: "attempt-1" });
    h.pending[0]!.resolve({ connId: "c1", initialDir: "/home/u" });
    await first;
    expect(h.tab()).toMatchObject({ fileConnStatus: "connected", fileConnId: "c1", initialRemoteDir: "/srv" });
    expect(h.tab()!.fileConnAttemptId).toBeUndefined();
  });

  it("a result for a closed view or an older attempt is discarded, and a late success is closed", async () => {
    const h = harness([sshTab()]);
    const closed = h.flow.ensureFileConnection("v1");
    h.remove();
    h.pending[0]!.resolve({ connId: "late", initialDir: "/" });
    await closed;
    expect(h.api.disconnectRemoteFiles).toHaveBeenCalledWith("late");

    const h2 = harness([sshTab({ fileConnStatus: "error", fileConnError: "x" })]);
    const older = h2.flow.ensureFileConnection("v1");
    // While an attempt runs a reconnect does nothing, so the running attempt stays the one that counts.
    void h2.flow.reconnectFileConnection("v1");
    expect(h2.api.connectRemoteFiles).toHaveBeenCalledTimes(1);
    h2.pending[0]!.reject("Permission denied");
    await older;
    expect(h2.tab()).toMatchObject({ fileConnStatus: "error", fileConnError: "Permission denied" });
    const again = h2.flow.reconnectFileConnection("v1");
    expect(h2.tab()).toMatchObject({ fileConnStatus: "connecting", fileConnAttemptId: "attempt-2" });
    h2.pending[1]!.reject("HOST_KEY_CHALLENGE:{}");
    await again;
    expect(h2.tab()!.fileConnError).toBe("HOST_KEY_CHALLENGE:{}");
  });

  it("a local view never connects", async () => {
    const h = harness([sshTab({ kind: "local" })]);
    await h.flow.ensureFileConnection("v1");
    expect(h.api.connectRemoteFiles).not.toHaveBeenCalled();
  });
});
