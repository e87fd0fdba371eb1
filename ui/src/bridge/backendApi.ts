// The one object through which components reach the backend's host library, sessions and files.
// Each method calls one command with the argument keys the backend decodes. Optional arguments are
// always sent, as null when the caller gives none; bytes go as a `Uint8Array`, which the bridge
// carries in its compact form (the backend reads them as the record's array of numbers). Failures reach
// the caller unchanged: no retries, time-outs or translation here.

import type { Channel } from "./channel";
import { invoke } from "./invoke";
import type {
  ByteInput,
  FileEntry,
  FolderEntry,
  HostEntry,
  RemoteConnectResult,
  RemoteFilesTarget,
  RemoteText,
  RemoteTextEncoding,
  SaveHostPayload,
  SessionEvent,
  SshConnectTarget,
  TmuxSession,
  TransferProgressEvent,
  TransferRequest,
} from "./types";
import type { UpdateCheckResult, UpdateDownloadProgress } from "./updateTypes";

function orNull<T>(value: T | null | undefined): T | null {
  return value === undefined ? null : value;
}

function byteArray(bytes: ByteInput): Uint8Array {
  return bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
}

export const backendApi = {
  // Folders and hosts
  listFolders: () => invoke<FolderEntry[]>("list_folders"),
  createFolder: (name: string, parentId?: string | null) =>
    invoke<FolderEntry>("create_folder", { name, parentId: orNull(parentId) }),
  renameFolder: (id: string, name: string) => invoke<void>("rename_folder", { id, name }),
  deleteFolder: (id: string) => invoke<void>("delete_folder", { id }),
  moveHostToFolder: (hostId: string, folderId?: string | null) =>
    invoke<void>("move_host_to_folder", { hostId, folderId: orNull(folderId) }),
  listHosts: () => invoke<HostEntry[]>("list_hosts"),
  saveHost: (payload: SaveHostPayload) => invoke<HostEntry>("save_host", { payload }),
  deleteHost: (id: string) => invoke<void>("delete_host", { id }),
  duplicateHost: (id: string) => invoke<HostEntry>("duplicate_host", { id }),
  trustHostKey: (hostPort: string, algorithm: string, fingerprint: string) =>
    invoke<void>("trust_host_key", { hostPort, algorithm, fingerprint }),
  removeTrustedHostKey: (hostPort: string) => invoke<void>("remove_trusted_host_key", { hostPort }),
  importSshConfig: () => invoke<HostEntry[]>("import_ssh_config"),
  pickWorkspaceFile: () => invoke<string | null>("pick_workspace_file"),
  saveWorkspaceFile: (name: string, document: string) =>
    invoke<boolean>("save_workspace_file", { name, document }),
  /** Asks where to save a text (a recording, a buffer export); false when the user cancelled. */
  saveTextFile: (name: string, text: string, extension?: string | null) =>
    invoke<boolean>("save_text_file", { name, text, extension: orNull(extension) }),

  // Terminal sessions
  connectLocalShell: (cols: number, rows: number, channel: Channel<SessionEvent>, cwd?: string | null) =>
    invoke<string>("connect_local_shell", { cols, rows, cwd: orNull(cwd), onEvent: channel }),
  connectSsh: (target: SshConnectTarget, cols: number, rows: number, channel: Channel<SessionEvent>) =>
    invoke<string>("connect_ssh", {
      hostId: orNull(target.hostId),
      quickConfig: orNull(target.quickConfig),
      authAttemptId: orNull(target.authAttemptId),
      cols,
      rows,
      onEvent: channel,
    }),
  cancelSshAttempt: (id: string) => invoke<void>("cancel_ssh_attempt", { id }),
  listTmuxSessions: (sessionId: string) => invoke<TmuxSession[]>("list_tmux_sessions", { sessionId }),
  attachTmuxSession: (
    sourceSessionId: string,
    tmuxId: string,
    cols: number,
    rows: number,
    channel: Channel<SessionEvent>,
  ) => invoke<string>("attach_tmux_session", { sourceSessionId, tmuxId, cols, rows, onEvent: channel }),
  writeSession: (sessionId: string, bytes: ByteInput) =>
    invoke<void>("write_session", { sessionId, data: byteArray(bytes) }),
  broadcastWriteSessions: (sessionIds: readonly string[], bytes: ByteInput) =>
    invoke<number>("broadcast_write_sessions", { sessionIds: [...sessionIds], data: byteArray(bytes) }),
  resizeSession: (sessionId: string, cols: number, rows: number) =>
    invoke<void>("resize_session", { sessionId, cols, rows }),
  closeSession: (sessionId: string) => invoke<void>("close_session", { sessionId }),

  // Remote files
  connectRemoteFiles: (target: RemoteFilesTarget) =>
    invoke<RemoteConnectResult>("connect_remote_files", {
      hostId: orNull(target.hostId),
      quickConfig: orNull(target.quickConfig),
      sshSessionId: orNull(target.sshSessionId),
      authAttemptId: orNull(target.authAttemptId),
    }),
  disconnectRemoteFiles: (connId: string) => invoke<void>("disconnect_remote_files", { connId }),
  listRemoteDir: (connId: string, path: string) => invoke<FileEntry[]>("list_remote_dir", { connId, path }),
  remoteMkdir: (connId: string, path: string) => invoke<void>("remote_mkdir", { connId, path }),
  remoteRename: (connId: string, oldPath: string, newPath: string) =>
    invoke<void>("remote_rename", { connId, oldPath, newPath }),
  remoteDelete: (connId: string, path: string, isDir: boolean) =>
    invoke<void>("remote_delete", { connId, path, isDir }),
  remoteChmod: (connId: string, path: string, mode: number) =>
    invoke<void>("remote_chmod", { connId, path, mode }),
  startTransfer: (request: TransferRequest, channel: Channel<TransferProgressEvent>) =>
    invoke<void>("start_transfer", { ...request, onProgress: channel }),
  cancelTransfer: (taskId: string) => invoke<void>("cancel_transfer", { taskId }),
  // Remote text: both reject with a RemoteTextError object.
  readRemoteText: (connId: string, path: string) => invoke<RemoteText>("read_remote_text", { connId, path }),
  saveRemoteText: (connId: string, path: string, revision: string, text: string, encoding?: RemoteTextEncoding) =>
    invoke<RemoteText>("save_remote_text", { connId, path, revision, text, encoding: orNull(encoding) }),

  // Local files
  getLocalHomeDir: () => invoke<string>("get_local_home_dir"),
  isLocalDir: (path: string) => invoke<boolean>("is_local_dir", { path }),
  listLocalDrives: () => invoke<string[]>("list_local_drives"),
  listLocalDir: (path: string) => invoke<FileEntry[]>("list_local_dir", { path }),
  localMkdir: (path: string) => invoke<void>("local_mkdir", { path }),
  localRename: (oldPath: string, newPath: string) => invoke<void>("local_rename", { oldPath, newPath }),
  localDelete: (path: string, isDir: boolean) => invoke<void>("local_delete", { path, isDir }),

  // Updates
  checkForUpdate: () => invoke<UpdateCheckResult>("check_for_update"),
  downloadAndLaunchUpdate: (url: string, expectedSha256: string | null, channel: Channel<UpdateDownloadProgress>) =>
    invoke<string>("download_and_launch_update", { url, expectedSha256, onProgress: channel }),
};

export type BackendApi = typeof backendApi;
