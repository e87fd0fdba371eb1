import { describe, expect, it, vi } from "vitest";
import type { Channel, TransferProgressEvent, TransferStatus } from "../bridge";
import { createTransferStore, mergeProgress, transferPercent, type TransferTask } from "./transferStore";

const base: TransferTask = {
  id: "t1",
  connId: "c1",
  tabId: "tab",
  fileName: "a.bin",
  direction: "download",
  localPath: "/l/a.bin",
  remotePath: "/r/a.bin",
  bytesTransferred: 0,
  totalBytes: 0,
  speedBytesPerSec: 0,
  status: "queued",
  createdAt: 0,
};

function record(status: TransferStatus, done: number, total: number, error: string | null = null): TransferProgressEvent {
  return { taskId: "t1", bytesTransferred: done, totalBytes: total, speedBytesPerSec: 7, status, error };
}

describe("progress merge", () => {
  it.each<[string, Partial<TransferTask>, TransferProgressEvent, Partial<TransferTask>]>([
    ["first record starts the task", {}, record("running", 10, 100), { status: "running", bytesTransferred: 10, totalBytes: 100 }],
    ["a zero count keeps the shown bytes", { status: "running", bytesTransferred: 50, totalBytes: 100 }, record("running", 0, 0), { bytesTransferred: 50, totalBytes: 100 }],
    ["running after a cancel request stays cancelling", { status: "cancelling" }, record("running", 60, 100), { status: "cancelling", bytesTransferred: 60 }],
    ["completed after a cancel request ends completed", { status: "cancelling" }, record("completed", 100, 100), { status: "completed" }],
    ["a failure carries its text", { status: "running" }, record("failed", 0, 0, "disk full"), { status: "failed", error: "disk full" }],
  ])("%s", (_name, before, event, expected) => {
    expect(mergeProgress({ ...base, ...before }, event)).toMatchObject(expected);
  });

  it.each<[Partial<TransferTask>, number | null]>([
    [{ status: "completed", totalBytes: 0 }, 100],
    [{ status: "running", totalBytes: 0, bytesTransferred: 5 }, null],
    [{ status: "running", totalBytes: 3, bytesTransferred: 1 }, 33],
    [{ status: "running", totalBytes: 3, bytesTransferred: 9 }, 100],
  ])("percent of %j is %s", (task, percent) => expect(transferPercent({ ...base, ...task })).toBe(percent));
});

function harness() {
  const channels: Channel<TransferProgressEvent>[] = [];
  let resolveStart: () => void = () => {};
  let rejectStart: (e: unknown) => void = () => {};
  const api = {
    startTransfer: vi.fn((_request: unknown, channel: Channel<TransferProgressEvent>) => {
      channels.push(channel);
      return new Promise<void>((resolve, reject) => {
        resolveStart = resolve;
        rejectStart = reject;
      });
    }),
    cancelTransfer: vi.fn(async () => {}),
  };
  const store = createTransferStore(api, () => "t1", () => 42);
  return { store, api, channels, resolve: () => resolveStart(), reject: (e: unknown) => rejectStart(e) };
}

describe("transfer list", () => {
  it("settles once with the finished status and ignores later records and other tasks' records", async () => {
    const h = harness();
    const settled = vi.fn();
    h.store.getState().enqueueTransfer({ connId: "c1", tabId: "tab", direction: "upload", localPath: "/l/x.txt", remotePath: "/r/x.txt", onSettled: settled });
    expect(h.store.getState().tasks[0]).toMatchObject({ fileName: "x.txt", status: "queued", createdAt: 42 });
    h.resolve();
    h.channels[0]!.onmessage({ ...record("running", 5, 10), taskId: "other" });
    expect(h.store.getState().tasks[0]!.status).toBe("queued");
    h.channels[0]!.onmessage(record("completed", 10, 10));
    h.channels[0]!.onmessage(record("failed", 0, 0, "late"));
    expect(h.store.getState().tasks[0]).toMatchObject({ status: "completed", bytesTransferred: 10 });
    expect(settled).toHaveBeenCalledTimes(1);
    expect(settled).toHaveBeenCalledWith("completed");
  });

  it("a failed start marks the task failed, and a cancel waiting on it sends nothing", async () => {
    const h = harness();
    const settled = vi.fn();
    h.store.getState().enqueueTransfer({ connId: "c1", tabId: "tab", direction: "download", localPath: "/l/y", remotePath: "/r/y", onSettled: settled });
    const cancelling = h.store.getState().cancelTask("t1");
    expect(h.store.getState().tasks[0]!.status).toBe("cancelling");
    h.reject("Remote file connection not found");
    await cancelling;
    expect(h.store.getState().tasks[0]).toMatchObject({ status: "failed", error: "Remote file connection not found" });
    expect(h.api.cancelTransfer).not.toHaveBeenCalled();
    expect(settled).toHaveBeenCalledWith("failed");
  });

  it("a cancel sent before the start resolves waits for it, and clearing keeps active tasks", async () => {
    const h = harness();
    h.store.getState().enqueueTransfer({ connId: "c1", tabId: "tab", direction: "download", localPath: "/l/y", remotePath: "/r/y" });
    const cancelling = h.store.getState().cancelTask("t1");
    expect(h.api.cancelTransfer).not.toHaveBeenCalled();
    h.resolve();
    await cancelling;
    expect(h.api.cancelTransfer).toHaveBeenCalledWith("t1");
    h.store.getState().clearCompleted("tab");
    expect(h.store.getState().tasks).toHaveLength(1);
    h.channels[0]!.onmessage(record("cancelled", 0, 0));
    h.store.getState().clearCompleted("tab");
    expect(h.store.getState().tasks).toHaveLength(0);
  });
});
