// The update flow's state: background and manual checks, the skipped version, the dialog and the
// installer download with its progress. Only the skipped version is kept across runs.

import { create } from "zustand";
import { backendApi } from "../bridge/backendApi";
import { Channel } from "../bridge/channel";
import type { UpdateCheckResult, UpdateDownloadProgress } from "../bridge/types";
import { readStored, writeStored } from "../lib/storage";

export const SKIPPED_UPDATE_KEY = "tarnwick_skipped_update_version";
/** The update server named in the dialog before a check has said where the manifest came from. */
export const UPDATE_HOST = "updates.tarnwick.app";
export const FIRST_CHECK_DELAY_MS = 3000;
export const CHECK_INTERVAL_MS = 360 * 60 * 1000;

export type UpdateStatus = "idle" | "checking" | "available" | "up-to-date" | "error";

/** What the store needs of the backend; tests hand in their own. */
export interface UpdateBackend {
  checkForUpdate(): Promise<UpdateCheckResult>;
  downloadAndLaunchUpdate(
    url: string,
    expectedSha256: string | null,
    channel: Channel<UpdateDownloadProgress>,
  ): Promise<string>;
}

export interface UpdateState {
  status: UpdateStatus;
  info: UpdateCheckResult | null;
  skippedVersion: string | null;
  modalOpen: boolean;
  downloading: boolean;
  progress: UpdateDownloadProgress | null;
  downloadedPath: string | null;
  errorMessage: string | null;
  checkForUpdate(manual?: boolean): Promise<void>;
  skipCurrentUpdate(): void;
  startDownload(): Promise<void>;
  openModal(): void;
  closeModal(): void;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

function storedSkippedVersion(): string | null {
  const value = readStored(SKIPPED_UPDATE_KEY);
  return value !== null && value.trim() !== "" ? value : null;
}

export function createUpdateStore(backend: UpdateBackend) {
  return create<UpdateState>()((set, get) => ({
    status: "idle",
    info: null,
    skippedVersion: storedSkippedVersion(),
    modalOpen: false,
    downloading: false,
    progress: null,
    downloadedPath: null,
    errorMessage: null,

    async checkForUpdate(manual = false) {
      if (get().status === "checking" || get().downloading) return;
      set({ status: "checking", errorMessage: null, ...(manual ? { modalOpen: true } : {}) });
      try {
        const info = await backend.checkForUpdate();
        set({ status: info.hasUpdate ? "available" : "up-to-date", info });
      } catch (error) {
        if (manual) set({ status: "error", errorMessage: errorText(error), modalOpen: true });
        else set({ status: "idle" });
      }
    },

    skipCurrentUpdate() {
      const version = get().info?.latestVersion;
      if (version) {
        writeStored(SKIPPED_UPDATE_KEY, version);
        set({ skippedVersion: version });
      }
      set({ modalOpen: false });
    },

    async startDownload() {
      const { info, downloading } = get();
      if (!info?.downloadUrl || downloading) return;
      set({
        downloading: true,
        errorMessage: null,
        downloadedPath: null,
        progress: { downloadedBytes: 0, totalBytes: null, percent: 0, stage: "connecting" },
      });
      const channel = new Channel<UpdateDownloadProgress>((progress) => set({ progress }));
      try {
        const path = await backend.downloadAndLaunchUpdate(info.downloadUrl, info.sha256 ?? null, channel);
        set({ downloadedPath: path });
      } catch (error) {
        set({ errorMessage: errorText(error) });
      } finally {
        channel.close();
        set({ downloading: false });
      }
    },

    openModal() {
      set({ modalOpen: true });
    },

    closeModal() {
      if (!get().downloading) set({ modalOpen: false });
    },
  }));
}

export const useUpdateStore = createUpdateStore(backendApi);

/** An update is offered when found and either mandatory or not the skipped version. */
export function shouldOfferUpdate(state: Pick<UpdateState, "status" | "info" | "skippedVersion">): boolean {
  const { status, info, skippedVersion } = state;
  if (status !== "available" || !info?.hasUpdate) return false;
  return info.mandatory || info.latestVersion !== skippedVersion;
}

/** The host the dialog names: the manifest's, once a check has told it. */
export function updateHost(info: UpdateCheckResult | null): string {
  if (!info) return UPDATE_HOST;
  try {
    return new URL(info.manifestUrl).hostname || UPDATE_HOST;
  } catch {
    return UPDATE_HOST;
  }
}
