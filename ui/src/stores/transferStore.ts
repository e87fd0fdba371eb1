// The window's one list of file transfers, newest first. Each enqueued transfer is started in the
// backend at once and followed on its own progress channel; the interface never retries, so a
// failed or cancelled transfer stays listed until the user clears it.

import { create } from "zustand";
import {
  backendApi,
  Channel,
  errorText,
  type TransferDirection,
  type TransferProgressEvent,
  type TransferRequest,
  type TransferStatus,
} from "../bridge";
import { baseName } from "../models/filePaths";

export type TransferTaskStatus = TransferStatus | "cancelling";

export interface TransferTask {
  id: string;
  connId: string;
  tabId: string;
  fileName: string;
  direction: TransferDirection;
  localPath: string;
  remotePath: string;
  bytesTransferred: number;
  totalBytes: number;
  speedBytesPerSec: number;
  status: TransferTaskStatus;
  createdAt: number;
  error?: string;
}

export interface EnqueueRequest {
  connId: string;
  tabId: string;
  direction: TransferDirection;
  localPath: string;
  remotePath: string;
  onSettled?: (status: TransferTaskStatus) => void;
}

const FINISHED: ReadonlySet<TransferTaskStatus> = new Set(["completed", "failed", "cancelled"]);

export function isFinished(status: TransferTaskStatus): boolean {
  return FINISHED.has(status);
}

export function transferFileName(direction: TransferDirection, localPath: string, remotePath: string): string {
  const name = direction === "upload" ? baseName(localPath) : remotePath.slice(remotePath.lastIndexOf("/") + 1);
  return name === "" ? "file" : name;
}

/**
 * One progress record applied to its task. A zero count keeps the count already shown (records
 * may carry no figures), and a task being cancelled stays so until a finished status arrives.
 */
export function mergeProgress(task: TransferTask, record: TransferProgressEvent): TransferTask {
  const status: TransferTaskStatus =
    task.status === "cancelling" && !isFinished(record.status) ? "cancelling" : record.status;
  const next: TransferTask = {
    ...task,
    bytesTransferred: record.bytesTransferred !== 0 ? record.bytesTransferred : task.bytesTransferred,
    totalBytes: record.totalBytes !== 0 ? record.totalBytes : task.totalBytes,
    speedBytesPerSec: record.speedBytesPerSec,
    status,
  };
  if (record.error !== null && record.error !== undefined) next.error = record.error;
  else delete next.error;
  return next;
}

/** Whole percent done, held within 0..100; null while the size is unknown. */
export function transferPercent(task: TransferTask): number | null {
  if (task.status === "completed") return 100;
  if (task.totalBytes <= 0) return null;
  return Math.min(100, Math.max(0, Math.round((task.bytesTransferred * 100) / task.totalBytes)));
}

export interface TransferBackend {
  startTransfer(request: TransferRequest, channel: Channel<TransferProgressEvent>): Promise<void>;
  cancelTransfer(taskId: string): Promise<void>;
}

export interface TransferStore {
  tasks: TransferTask[];
  enqueueTransfer(request: EnqueueRequest): string;
  cancelTask(taskId: string): Promise<void>;
  clearCompleted(tabId: string): void;
}

export function createTransferStore(
  api: TransferBackend = backendApi,
  newId: () => string = () => crypto.randomUUID(),
  now: () => number = () => Date.now(),
) {
  const pendingStarts = new Map<string, Promise<void>>();
  const settled = new Set<string>();

  return create<TransferStore>()((set, get) => {
    const find = (id: string) => get().tasks.find((task) => task.id === id);
    const replace = (id: string, change: (task: TransferTask) => TransferTask) =>
      set({ tasks: get().tasks.map((task) => (task.id === id ? change(task) : task)) });

    return {
      tasks: [],

      enqueueTransfer({ connId, tabId, direction, localPath, remotePath, onSettled }) {
        const id = newId();
        const task: TransferTask = {
          id,
          connId,
          tabId,
          fileName: transferFileName(direction, localPath, remotePath),
          direction,
          localPath,
          remotePath,
          bytesTransferred: 0,
          totalBytes: 0,
          speedBytesPerSec: 0,
          status: "queued",
          createdAt: now(),
        };
        set({ tasks: [task, ...get().tasks] });

        const channel = new Channel<TransferProgressEvent>();
        const settle = (status: TransferTaskStatus) => {
          settled.add(id);
          channel.close();
          onSettled?.(status);
        };
        channel.onmessage = (record) => {
          if (record.taskId !== id || settled.has(id) || !find(id)) return;
          replace(id, (current) => mergeProgress(current, record));
          if (isFinished(record.status)) settle(record.status);
        };

        const started = api.startTransfer({ connId, taskId: id, direction, localPath, remotePath }, channel);
        pendingStarts.set(id, started);
        started.then(
          () => pendingStarts.delete(id),
          (error: unknown) => {
            pendingStarts.delete(id);
            if (settled.has(id)) return;
            replace(id, (current) => ({ ...current, status: "failed", error: errorText(error) }));
            settle("failed");
          },
        );
        return id;
      },

      async cancelTask(taskId) {
        const task = find(taskId);
        if (!task || (task.status !== "queued" && task.status !== "running")) return;
        const remembered = task.status;
        replace(taskId, (current) => ({ ...current, status: "cancelling" }));
        try {
          await pendingStarts.get(taskId);
          if (find(taskId)?.status === "cancelling") await api.cancelTransfer(taskId);
        } catch (error) {
          if (find(taskId)?.status === "cancelling") {
            replace(taskId, (current) => ({ ...current, status: remembered, error: errorText(error) }));
          }
        }
      },

      clearCompleted(tabId) {
        set({ tasks: get().tasks.filter((task) => task.tabId !== tabId || !isFinished(task.status)) });
      },
    };
  });
}

export const useTransferStore = createTransferStore();
