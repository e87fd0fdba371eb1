// The records of the update commands, as the backend writes them.

export interface UpdateCheckResult {
  hasUpdate: boolean;
  currentVersion: string;
  latestVersion: string;
  pubDate: string | null;
  mandatory: boolean;
  notes: string;
  notesEn: string | null;
  downloadUrl: string | null;
  sha256: string | null;
  homepage: string | null;
  platformKey: string;
  manifestUrl: string;
}

export type UpdateStage = "connecting" | "downloading" | "verifying" | "launching";

export interface UpdateDownloadProgress {
  downloadedBytes: number;
  totalBytes: number | null;
  percent: number | null;
  stage: UpdateStage | string;
}
