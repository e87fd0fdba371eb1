// JSON records that cross the command bridge, as the backend writes and reads them.

export type Protocol = "ssh" | "ftp" | "ftps";
export type AuthType = "password" | "key" | "agent" | "interactive";

export interface FolderEntry {
  id: string;
  name: string;
  parentId: string | null;
}

export interface HostEntry {
  id: string;
  label: string;
  group: string | null;
  folderId: string | null;
  protocol: Protocol;
  host: string;
  port: number;
  username: string;
  authType: AuthType;
  hasPassword: boolean;
  privateKeyPath: string | null;
  hasPassphrase: boolean;
  ftpsImplicit: boolean;
  defaultRemoteDir: string | null;
  proxyJump: string | null;
  colorTag: string | null;
  lastConnectedAt: string | null;
}

export interface SaveHostPayload {
  id?: string | null;
  label: string;
  group: string;
  folderId?: string | null;
  protocol: Protocol;
  host: string;
  port: number;
  username: string;
  authType: AuthType;
  password?: string | null;
  clearPassword?: boolean | null;
  privateKeyPath?: string | null;
  passphrase?: string | null;
  clearPassphrase?: boolean | null;
  ftpsImplicit: boolean;
  defaultRemoteDir?: string | null;
  proxyJump?: string | null;
  colorTag: string;
}

export interface QuickConnectConfig {
  protocol: Protocol;
  host: string;
  port: number;
  username: string;
  authType: AuthType;
  password?: string | null;
  privateKeyPath?: string | null;
  passphrase?: string | null;
  ftpsImplicit?: boolean | null;
}

/** What a terminal connects to: a saved host or a quick configuration, with its prompt attempt. */
export interface SshConnectTarget {
  hostId?: string | null;
  quickConfig?: QuickConnectConfig | null;
  authAttemptId?: string | null;
}

/** What a file pane connects to; it may also reuse the connection of a live SSH session. */
export interface RemoteFilesTarget extends SshConnectTarget {
  sshSessionId?: string | null;
}

export interface RemoteConnectResult {
  connId: string;
  initialDir: string;
}

export interface FileEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modified: string | null;
  permissions: string | null;
}

export interface TmuxSession {
  id: string;
  name: string;
}

export type SessionState = "connecting" | "connected" | "closed" | "error";

export type SessionEvent =
  | { type: "status"; state: SessionState; message: string; retryable?: boolean }
  | { type: "data"; bytes: Uint8Array }
  | { type: "sshRoute"; stage: string; host: string; port: number; hop: number; total: number };

export type TransferDirection = "upload" | "download";
export type TransferStatus = "queued" | "running" | "completed" | "failed" | "cancelled";

export interface TransferRequest {
  connId: string;
  taskId: string;
  direction: TransferDirection;
  localPath: string;
  remotePath: string;
}

export interface TransferProgressEvent {
  taskId: string;
  bytesTransferred: number;
  totalBytes: number;
  speedBytesPerSec: number;
  status: TransferStatus;
  error: string | null;
}

export type LineEndings = "lf" | "crlf" | "cr" | "mixed";

export interface RemoteText {
  text: string;
  revision: string;
  lineEndings: LineEndings;
  hasBom: boolean;
  readOnly: boolean;
}

export interface RemoteTextEncoding {
  lineEndings: LineEndings;
  hasBom: boolean;
}

export type RemoteTextErrorCode =
  | "unavailable"
  | "disconnected"
  | "notRegular"
  | "notText"
  | "tooLarge"
  | "readOnly"
  | "permission"
  | "conflict"
  | "unsupported"
  | "metadata"
  | "commitUnknown"
  | "cleanup"
  | "io";

export interface RemoteTextError {
  code: RemoteTextErrorCode;
  path?: string;
  detail?: string;
}

export interface HostKeyChallenge {
  status: "unknown" | "mismatch";
  hostPort: string;
  algorithm: string;
  fingerprint: string;
  expectedFingerprint?: string | null;
  hop?: number;
  total?: number;
  [field: string]: unknown;
}

/** Bytes for the backend: any byte array-like; sent as an array of numbers 0 to 255. */
export type ByteInput = Uint8Array | readonly number[];

// The assistant's chat completion (the API key itself never comes back).

export interface AiChatReply {
  content: string;
  reasoning: string | null;
  model: string;
}

export interface AiChatRequest {
  baseUrl: string;
  apiKey: string;
  model: string;
  messages: { role: string; content: string }[];
  providerId: string;
}

// Settings: SSH preferences, generated keys, the encrypted backup.

export type SshInterval = 10 | 15 | 30 | 60;

export interface SshPreferences {
  keepaliveSeconds: SshInterval;
  connectTimeoutSeconds: SshInterval;
}

export interface GeneratedKeypair {
  privateKeyPath: string;
  publicKeyPath: string;
  publicKey: string;
  fingerprint: string;
}

export interface BackupImportSummary {
  foldersImported: number;
  hostsImported: number;
  hostsSkipped: number;
}

// Session tools on a live SSH session.

export interface LocalForwardInfo {
  id: string;
  localPort: number;
  remoteHost: string;
  remotePort: number;
  lastError: string | null;
}

export interface SocksProxyInfo {
  id: string;
  localPort: number;
  lastError: string | null;
}

/** Cumulative CPU ticks and byte totals; totals are non-zero and used values never exceed them. */
export interface ServerMetrics {
  cpuTotalTicks: number;
  cpuIdleTicks: number;
  memoryTotalBytes: number;
  memoryUsedBytes: number;
  diskTotalBytes: number;
  diskUsedBytes: number;
}

// The native open dialog (a shell command).

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  /** Pick folders instead of files. */
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

// The update commands.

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

// A profile import: the preview the backend reads from the chosen files, and what the import did.

export type ProfileFormat = "openSsh" | "putty" | "xshell" | "cloudAws" | "cloudDigitalOcean" | "cloudAzure";
export type ProfileStatus = "ready" | "existing" | "conflict";
export type FileIssue = "unreadable" | "unsupported" | "xshellArchive" | "unsafeConfig";
export type SkipReason =
  | "notSsh"
  | "proxy"
  | "port"
  | "host"
  | "user"
  | "label"
  | "jumpHost"
  | "notNamed"
  | "windows"
  | "stopped";

/** An entry of a file that was read but gave no row, with the reason. */
export interface SkippedEntry {
  fileName: string;
  label: string;
  reason: SkipReason;
}

export interface ProfileRow {
  label: string;
  host: string;
  port: number;
  username: string;
  proxyJump: string | null;
  format: ProfileFormat;
  status: ProfileStatus;
}

export interface ProfilePreview {
  token: string | null;
  hosts: ProfileRow[];
  files: { fileName: string; reason: FileIssue }[];
  omitted: number;
  ready: number;
  skipped: SkippedEntry[];
}

export interface ProfileImportResult {
  imported: number;
  skipped: number;
}
