// The one object through which components reach the backend's host library, sessions and files.
// Each method calls one command with the argument keys the backend decodes. Optional arguments are
// always sent, as null when the caller gives none; bytes go as a `Uint8Array`, which the bridge
// carries in its compact form (the backend reads them as the record's array of numbers). Failures reach
// the caller unchanged: no retries, time-outs or translation here.

import type { Channel } from "./channel";
import { call } from "./commands";
import type {
  ByteInput,
  RemoteFilesTarget,
  RemoteTextEncoding,
  SaveHostPayload,
  SessionEvent,
  SshConnectTarget,
  TransferProgressEvent,
  TransferRequest,
} from "./types";
import type { UpdateDownloadProgress } from "./types";

function orNull<T>(value: T | null | undefined): T | null {
  return value === undefined ? null : value;
}

function byteArray(bytes: ByteInput): Uint8Array {
  return bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes);
}

export const backendApi = {
  // Folders and hosts
  listFolders: () => call("list_folders"),
  createFolder: (name: string, parentId?: string | null) =>
    call("create_folder", { name, parentId: orNull(parentId) }),
  renameFolder: (id: string, name: string) => call("rename_folder", { id, name }),
  deleteFolder: (id: string) => call("delete_folder", { id }),
  moveHostToFolder: (hostId: string, folderId?: string | null) =>
    call("move_host_to_folder", { hostId, folderId: orNull(folderId) }),
  listHosts: () => call("list_hosts"),
  saveHost: (payload: SaveHostPayload) => call("save_host", { payload }),
  deleteHost: (id: string) => call("delete_host", { id }),
  duplicateHost: (id: string) => call("duplicate_host", { id }),
  trustHostKey: (hostPort: string, algorithm: string, fingerprint: string) =>
    call("trust_host_key", { hostPort, algorithm, fingerprint }),
  removeTrustedHostKey: (hostPort: string) => call("remove_trusted_host_key", { hostPort }),
  importSshConfig: () => call("import_ssh_config"),
  pickWorkspaceFile: () => call("pick_workspace_file"),
  saveWorkspaceFile: (name: string, document: string) =>
    call("save_workspace_file", { name, document }),
  /** Asks where to save a text (a recording, a buffer export); false when the user cancelled. */
  saveTextFile: (name: string, text: string, extension?: string | null) =>
    call("save_text_file", { name, text, extension: orNull(extension) }),

  // Terminal sessions
  connectLocalShell: (cols: number, rows: number, channel: Channel<SessionEvent>, cwd?: string | null) =>
    call("connect_local_shell", { cols, rows, cwd: orNull(cwd), onEvent: channel }),
  connectSsh: (target: SshConnectTarget, cols: number, rows: number, channel: Channel<SessionEvent>) =>
    call("connect_ssh", {
      hostId: orNull(target.hostId),
      quickConfig: orNull(target.quickConfig),
      authAttemptId: orNull(target.authAttemptId),
      cols,
      rows,
      onEvent: channel,
    }),
  cancelSshAttempt: (id: string) => call("cancel_ssh_attempt", { id }),
  listTmuxSessions: (sessionId: string) => call("list_tmux_sessions", { sessionId }),
  attachTmuxSession: (
    sourceSessionId: string,
    tmuxId: string,
    cols: number,
    rows: number,
    channel: Channel<SessionEvent>,
  ) => call("attach_tmux_session", { sourceSessionId, tmuxId, cols, rows, onEvent: channel }),
  writeSession: (sessionId: string, bytes: ByteInput) =>
    call("write_session", { sessionId, data: byteArray(bytes) }),
  broadcastWriteSessions: (sessionIds: readonly string[], bytes: ByteInput) =>
    call("broadcast_write_sessions", { sessionIds: [...sessionIds], data: byteArray(bytes) }),
  resizeSession: (sessionId: string, cols: number, rows: number) =>
    call("resize_session", { sessionId, cols, rows }),
  closeSession: (sessionId: string) => call("close_session", { sessionId }),

  // Remote files
  connectRemoteFiles: (target: RemoteFilesTarget) =>
    call("connect_remote_files", {
      hostId: orNull(target.hostId),
      quickConfig: orNull(target.quickConfig),
      sshSessionId: orNull(target.sshSessionId),
      authAttemptId: orNull(target.authAttemptId),
    }),
  disconnectRemoteFiles: (connId: string) => call("disconnect_remote_files", { connId }),
  listRemoteDir: (connId: string, path: string, listingId?: string) =>
    call("list_remote_dir", listingId === undefined ? { connId, path } : { connId, path, listingId }),
  cancelRemoteListing: (listingId: string) => call("cancel_remote_listing", { listingId }),
  remoteMkdir: (connId: string, path: string) => call("remote_mkdir", { connId, path }),
  remoteRename: (connId: string, oldPath: string, newPath: string) =>
    call("remote_rename", { connId, oldPath, newPath }),
  remoteDelete: (connId: string, path: string, isDir: boolean) =>
    call("remote_delete", { connId, path, isDir }),
  remoteChmod: (connId: string, path: string, mode: number) =>
    call("remote_chmod", { connId, path, mode }),
  startTransfer: (request: TransferRequest, channel: Channel<TransferProgressEvent>) =>
    call("start_transfer", { ...request, onProgress: channel }),
  cancelTransfer: (taskId: string) => call("cancel_transfer", { taskId }),
  // Remote text: both reject with a RemoteTextError object.
  readRemoteText: (connId: string, path: string) => call("read_remote_text", { connId, path }),
  saveRemoteText: (connId: string, path: string, revision: string, text: string, encoding?: RemoteTextEncoding) =>
    call("save_remote_text", { connId, path, revision, text, encoding: orNull(encoding) }),

  // Local files
  getLocalHomeDir: () => call("get_local_home_dir"),
  isLocalDir: (path: string) => call("is_local_dir", { path }),
  listLocalDrives: () => call("list_local_drives"),
  listLocalDir: (path: string) => call("list_local_dir", { path }),
  localMkdir: (path: string) => call("local_mkdir", { path }),
  localRename: (oldPath: string, newPath: string) => call("local_rename", { oldPath, newPath }),
  localDelete: (path: string, isDir: boolean) => call("local_delete", { path, isDir }),

  // Updates
  checkForUpdate: () => call("check_for_update"),
  downloadAndLaunchUpdate: (url: string, expectedSha256: string | null, channel: Channel<UpdateDownloadProgress>) =>
    call("download_and_launch_update", { url, expectedSha256, onProgress: channel }),
};

export type BackendApi = typeof backendApi;
