// The transfer actions of one connected file view: single files with the collision prompt, whole
// folders planned with their budget and queued without one (a file already there is replaced).
// Every queued file goes through the window's transfer list.

import { useEffect, useRef, useState } from "react";
import { backendApi, type FileEntry } from "../bridge";
import { useDictionary } from "../stores/useDictionary";
import { usePreferenceStore } from "../stores/preferenceStore";
import { useTabStore } from "../stores/tabStore";
import { isFinished, useTransferStore } from "../stores/transferStore";
import { shownFileTabId } from "../models/tabModel";
import { joinLocalPath, joinRemotePath } from "../models/filePaths";
import { emptyPlan, FOLDER_WALK_BUDGET, newWalkBudget, planFolders, type FolderPlan, type FolderWalkIo, type WalkBudget } from "./folderWalk";
import {
  keepBothName,
  nameTaken,
  planSingles,
  sourcesFor,
  type CollisionPrompt,
  type Direction,
  type TargetSide,
  type TransferSource,
} from "./transferPlanning";
import type { DirectoryListing } from "./useDirectoryListing";

/** How long a drop waits for the remote pane to finish listing, and how often it looks. */
const SETTLE_WAIT_MS = 10_000;
const SETTLE_POLL_MS = 50;

export interface TransferPanes {
  local: DirectoryListing;
  remote: DirectoryListing;
  relist(side: "local" | "remote", directory: string): void;
  notify(side: "local" | "remote", message: string | null): void;
  openQueue(): void;
}

function targetPath(direction: Direction, directory: string, name: string): string {
  return direction === "upload" ? joinRemotePath(directory, name) : joinLocalPath(directory, name);
}

export function useFileTransfers(viewId: string, connId: string, panes: TransferPanes) {
  const t = useDictionary().files;
  const [collision, setCollision] = useState<CollisionPrompt | null>(null);
  const latest = useRef(panes);
  latest.current = panes;

  // A new connection makes an open question about the old one meaningless.
  useEffect(() => {
    setCollision(null);
  }, [connId]);

  const stillConnected = () => {
    const state = useTabStore.getState();
    const view = state.tabs.concat(state.dockedFileTabs).find((tab) => tab.id === viewId);
    return view?.fileConnStatus === "connected" && view.fileConnId === connId;
  };

  function activeTarget(direction: Direction, target: string): boolean {
    return useTransferStore
      .getState()
      .tasks.some(
        (task) =>
          !isFinished(task.status) &&
          task.direction === direction &&
          (direction === "upload" ? task.connId === connId && task.remotePath === target : task.localPath === target),
      );
  }

  function targetSide(direction: Direction, directory: string): TargetSide {
    const pane = direction === "upload" ? latest.current.remote : latest.current.local;
    return {
      entries: pane.path === directory ? pane.entries : [],
      busy: (name) => activeTarget(direction, targetPath(direction, directory, name)),
    };
  }

  function isSelectedView(): boolean {
    const state = useTabStore.getState();
    const active = state.tabs.find((tab) => tab.id === state.activeTabId);
    return active !== undefined && shownFileTabId(active) === viewId;
  }

  function enqueueFile(direction: Direction, sourcePath: string, targetDir: string, name: string) {
    if (!stillConnected()) return;
    const target = targetPath(direction, targetDir, name);
    if (activeTarget(direction, target)) return;
    const receiving = direction === "upload" ? "remote" : "local";
    useTransferStore.getState().enqueueTransfer({
      connId,
      tabId: viewId,
      direction,
      localPath: direction === "upload" ? sourcePath : target,
      remotePath: direction === "upload" ? target : sourcePath,
      onSettled: (status) => (status === "completed" ? latest.current.relist(receiving, targetDir) : undefined),
    });
    if (usePreferenceStore.getState().preferences.openTransferQueue && isSelectedView()) latest.current.openQueue();
  }

  function queueTransfers(direction: Direction, sources: TransferSource[], targetDir: string) {
    const plan = planSingles(direction, sources, targetDir, targetSide(direction, targetDir));
    for (const file of plan.queue) enqueueFile(direction, file.sourcePath, targetDir, file.name);
    if (plan.skipped.length > 0) latest.current.notify("remote", plan.skipped.map((name) => t.unsafeRemoteName(name)).join(" "));
    setCollision(plan.prompt);
  }

  function chooseCollision(choice: "overwrite" | "keepBoth" | "skip") {
    const prompt = collision;
    if (!prompt) return;
    setCollision(null);
    if (choice === "overwrite") enqueueFile(prompt.direction, prompt.sourcePath, prompt.targetDir, prompt.fileName);
    if (choice === "keepBoth") {
      const side = targetSide(prompt.direction, prompt.targetDir);
      enqueueFile(prompt.direction, prompt.sourcePath, prompt.targetDir, keepBothName(prompt.fileName, (name) => nameTaken(side, name)));
    }
    queueTransfers(prompt.direction, prompt.remaining, prompt.targetDir);
  }

  async function transferFolders(direction: Direction, folders: FileEntry[], targetDir: string, budget: WalkBudget) {
    if (folders.length === 0) return;
    const io: FolderWalkIo =
      direction === "upload"
        ? {
            listSource: (path) => backendApi.listLocalDir(path),
            isSourceDir: async (entry) => entry.isDir && (await backendApi.isLocalDir(entry.path)),
            joinTarget: joinRemotePath,
          }
        : {
            listSource: (path) => backendApi.listRemoteDir(connId, path),
            isSourceDir: async (entry) => entry.isDir,
            joinTarget: joinLocalPath,
          };
    let plan: FolderPlan = emptyPlan();
    try {
      plan = await planFolders(folders, targetDir, io, budget);
    } catch {
      return;
    }
    const skippedText = direction === "upload" ? t.unsafeLocalName : t.unsafeRemoteName;
    const notices: string[] = plan.skipped.map((name) => skippedText(name));
    if (plan.budgetSpent) notices.push(t.budgetSpent(FOLDER_WALK_BUDGET));
    if (notices.length > 0) latest.current.notify(direction === "upload" ? "remote" : "local", notices.join(" "));
    if (!stillConnected()) return;
    for (const folder of plan.folders) {
      await (direction === "upload" ? backendApi.remoteMkdir(connId, folder) : backendApi.localMkdir(folder)).catch(() => undefined);
    }
    for (const file of plan.files) enqueueFile(direction, file.sourcePath, file.targetDir, file.name);
  }

  function remoteCurrent(): boolean {
    const remote = latest.current.remote;
    return remote.source === connId && !remote.loading && stillConnected();
  }

  /**
   * Waits while the remote pane lists its folder again (as it does after every finished transfer),
   * so that a drop in that moment is carried out rather than lost; false if the pane went to
   * another connection, the connection ended, or the listing did not settle in time.
   */
  async function remoteSettled(): Promise<boolean> {
    const deadline = Date.now() + SETTLE_WAIT_MS;
    while (!remoteCurrent()) {
      if (latest.current.remote.source !== connId || !stillConnected() || Date.now() > deadline) return false;
      await new Promise((resolve) => setTimeout(resolve, SETTLE_POLL_MS));
    }
    return true;
  }

  /** Local paths to the remote pane's folder: folders are walked, files may ask about names. */
  async function uploadPaths(paths: string[]) {
    if (!(await remoteSettled())) return;
    const targetDir = latest.current.remote.path;
    const kinds = await Promise.all(paths.map((path) => backendApi.isLocalDir(path).catch(() => false)));
    const folders = paths.filter((_, i) => kinds[i]);
    const files = paths.filter((_, i) => !kinds[i]);
    if (files.length > 0) queueTransfers("upload", sourcesFor(files), targetDir);
    const folderEntries = folders.map((path) => ({ ...sourcesFor([path])[0]!, isDir: true, size: 0, modified: null, permissions: null }));
    await transferFolders("upload", folderEntries, targetDir, newWalkBudget());
    if (files.length === 0 && folders.length > 0) latest.current.relist("remote", targetDir);
  }

  /** Remote paths to the local pane's folder. */
  async function downloadPaths(paths: string[]) {
    if (!(await remoteSettled())) return;
    const { local, remote } = latest.current;
    if (local.path === "" || local.loading) return;
    const targetDir = local.path;
    const listed = paths.map((path) => remote.entries.find((entry) => entry.path === path));
    const folders = listed.filter((entry): entry is FileEntry => entry?.isDir === true);
    const files = paths.filter((_, i) => listed[i]?.isDir !== true);
    if (files.length > 0) queueTransfers("download", sourcesFor(files, remote.entries), targetDir);
    await transferFolders("download", folders, targetDir, newWalkBudget());
    if (files.length === 0 && folders.length > 0) latest.current.relist("local", targetDir);
  }

  return { collision, chooseCollision, uploadPaths, downloadPaths };
}
