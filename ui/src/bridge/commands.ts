// The backend's commands as the interface sees them: for every command the native table
// registers, the arguments its handler decodes and the result it sends back. Every backend call in
// the interface goes through `call`, so a misspelt command, a missing or wrongly typed argument,
// or a wrong use of the result fails the typecheck instead of the backend's decoder at run time.
// A test holds the list of names equal to the native table. The shell's own commands (window
// controls, the open dialog, the link opener) have a map of their own below, called by `callShell`.
//
// Arguments: optional ones are always sent, as null when absent (the handlers read them as
// optional); bytes go as a `Uint8Array`; channels as a `Channel`. Results: `void` where the
// backend sends null and callers only wait for the call to finish.

import type { Channel } from "./channel";
import { invoke, type InvokeArgs } from "./invoke";
import type {
  AiChatReply,
  BackupImportSummary,
  FileEntry,
  FolderEntry,
  GeneratedKeypair,
  HostEntry,
  LocalForwardInfo,
  OpenDialogOptions,
  ProfileImportResult,
  ProfilePreview,
  QuickConnectConfig,
  RemoteConnectResult,
  RemoteText,
  RemoteTextEncoding,
  SaveHostPayload,
  ServerMetrics,
  SessionEvent,
  SocksProxyInfo,
  SshPreferences,
  TmuxSession,
  TransferProgressEvent,
  TransferRequest,
  UpdateCheckResult,
  UpdateDownloadProgress,
} from "./types";

/** A command's types. The value carries nothing at run time; only its key and type matter. */
interface Command<A, R> {
  readonly __args?: (args: A) => void;
  readonly __result?: () => R;
}

/** Arguments of a command that takes none. */
export type NoArgs = Record<string, never>;

function command<A extends object = NoArgs, R = void>(): Command<A, R> {
  return {};
}

/** What `get_startup_status` and `retry_startup` answer. */
export type StartupStatusRecord =
  | { status: "ready" }
  | { status: "recovery"; reason: "dataDirectory" | "vaultKey" | "storage"; dataDirectory?: string };

type SessionId = { sessionId: string };
type LocalPath = { path: string };
type RemotePath = { connId: string; path: string };
type HostTarget = { hostId: string | null; quickConfig: QuickConnectConfig | null; authAttemptId: string | null };

export const backendCommands = {
  // Startup and launches
  get_startup_status: command<NoArgs, StartupStatusRecord>(),
  retry_startup: command<NoArgs, StartupStatusRecord>(),
  take_desktop_launches: command<NoArgs, string[]>(),
  get_app_version: command<NoArgs, string>(),

  // Local files
  list_local_dir: command<LocalPath, FileEntry[]>(),
  local_mkdir: command<LocalPath>(),
  local_rename: command<{ oldPath: string; newPath: string }>(),
  local_delete: command<LocalPath & { isDir: boolean }>(),
  is_local_dir: command<LocalPath, boolean>(),
  list_local_drives: command<NoArgs, string[]>(),
  get_local_home_dir: command<NoArgs, string>(),

  // Host library
  list_hosts: command<NoArgs, HostEntry[]>(),
  save_host: command<{ payload: SaveHostPayload }, HostEntry>(),
  delete_host: command<{ id: string }>(),
  duplicate_host: command<{ id: string }, HostEntry>(),
  move_host_to_folder: command<{ hostId: string; folderId: string | null }>(),
  list_folders: command<NoArgs, FolderEntry[]>(),
  create_folder: command<{ name: string; parentId: string | null }, FolderEntry>(),
  rename_folder: command<{ id: string; name: string }>(),
  delete_folder: command<{ id: string }>(),
  trust_host_key: command<{ hostPort: string; algorithm: string; fingerprint: string }>(),
  remove_trusted_host_key: command<{ hostPort: string }>(),
  get_ssh_preferences: command<NoArgs, SshPreferences>(),
  save_ssh_preferences: command<{ preferences: SshPreferences }, SshPreferences>(),
  import_ssh_config: command<NoArgs, HostEntry[]>(),
  preview_profile_import: command<NoArgs, ProfilePreview | null>(),
  confirm_profile_import: command<{ token: string }, ProfileImportResult>(),

  // Files the user saves or picks through native dialogs (false or null: cancelled)
  save_workspace_file: command<{ name: string; document: string }, boolean>(),
  pick_workspace_file: command<NoArgs, string | null>(),
  save_text_file: command<{ name: string; text: string; extension: string | null }, boolean>(),
  generate_ssh_keypair: command<{ name: string; passphrase: string | null }, GeneratedKeypair>(),
  export_encrypted_backup: command<{ passphrase: string }, boolean>(),
  import_encrypted_backup: command<{ passphrase: string }, BackupImportSummary | null>(),

  // Terminal sessions; the connecting commands answer with the new session's id
  connect_ssh: command<HostTarget & { cols: number; rows: number; onEvent: Channel<SessionEvent> }, string>(),
  connect_local_shell: command<{ cols: number; rows: number; cwd: string | null; onEvent: Channel<SessionEvent> }, string>(),
  write_session: command<SessionId & { data: Uint8Array }>(),
  /** Answers with the number of sessions written to. */
  broadcast_write_sessions: command<{ sessionIds: string[]; data: Uint8Array }, number>(),
  resize_session: command<SessionId & { cols: number; rows: number }>(),
  close_session: command<SessionId>(),
  respond_ssh_auth: command<{ id: string; answers: string[] | null }>(),
  cancel_ssh_attempt: command<{ id: string }>(),
  attach_tmux_session: command<
    { sourceSessionId: string; tmuxId: string; cols: number; rows: number; onEvent: Channel<SessionEvent> },
    string
  >(),
  list_tmux_sessions: command<SessionId, TmuxSession[]>(),

  // Session tools
  sample_server_metrics: command<SessionId, ServerMetrics>(),
  start_local_forward: command<SessionId & { localPort: number; remoteHost: string; remotePort: number }, LocalForwardInfo>(),
  stop_local_forward: command<SessionId & { forwardId: string }>(),
  start_socks5_proxy: command<SessionId & { localPort: number }, SocksProxyInfo>(),
  stop_socks5_proxy: command<{ proxyId: string }>(),
  list_local_forwards: command<SessionId, LocalForwardInfo[]>(),
  get_local_forward: command<SessionId, LocalForwardInfo | null>(),
  list_socks5_proxies: command<SessionId, SocksProxyInfo[]>(),

  // Remote files
  connect_remote_files: command<HostTarget & { sshSessionId: string | null }, RemoteConnectResult>(),
  disconnect_remote_files: command<{ connId: string }>(),
  list_remote_dir: command<RemotePath & { listingId?: string }, FileEntry[]>(),
  cancel_remote_listing: command<{ listingId: string }>(),
  remote_mkdir: command<RemotePath>(),
  remote_rename: command<{ connId: string; oldPath: string; newPath: string }>(),
  remote_delete: command<RemotePath & { isDir: boolean }>(),
  remote_chmod: command<RemotePath & { mode: number }>(),
  start_transfer: command<TransferRequest & { onProgress: Channel<TransferProgressEvent> }>(),
  cancel_transfer: command<{ taskId: string }>(),
  // Both reject with a RemoteTextError object.
  read_remote_text: command<RemotePath, RemoteText>(),
  save_remote_text: command<
    RemotePath & { revision: string; text: string; encoding: RemoteTextEncoding | null },
    RemoteText
  >(),

  // Updates; the download answers with the path of the launched installer
  check_for_update: command<NoArgs, UpdateCheckResult>(),
  download_and_launch_update: command<
    { url: string; expectedSha256: string | null; onProgress: Channel<UpdateDownloadProgress> },
    string
  >(),

  // Assistant; the key commands answer null
  ai_chat_completion: command<
    { baseUrl: string; apiKey: string; model: string; messages: { role: string; content: string }[]; providerId: string },
    AiChatReply
  >(),
  set_ai_api_key: command<{ providerId: string; apiKey: string }, null>(),
  clear_ai_api_key: command<{ providerId: string }, null>(),
};

type Commands = typeof backendCommands;
export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C] extends Command<infer A, unknown> ? A : never;
export type CommandResult<C extends CommandName> = Commands[C] extends Command<never, infer R> ? R : never;

/** The names of the native command table, as this map knows them. */
export const COMMAND_NAMES = Object.keys(backendCommands) as CommandName[];

// A command without arguments may be called with none.
type ArgsParameter<C extends CommandName> = NoArgs extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

/**
 * Runs one backend command with its arguments and resolves with its result; rejects with the
 * backend's error value as `invoke` does.
 */
export function call<C extends CommandName>(cmd: C, ...args: ArgsParameter<C>): Promise<CommandResult<C>> {
  return invoke<CommandResult<C>>(cmd, (args[0] ?? {}) as InvokeArgs);
}

/** The prefix that marks a command of the shell itself rather than of the backend's table. */
export const SHELL_COMMAND_PREFIX = "plugin:";

/**
 * The shell's own commands the page calls (window controls, the open dialog, the link opener),
 * named as the shell's permission set names them. A test holds each one inside that set.
 */
export const shellCommands = {
  "window|show": command(),
  "window|set_focus": command(),
  "window|close": command(),
  "window|minimize": command(),
  "window|toggle_maximize": command(),
  "window|start_dragging": command(),
  "window|is_fullscreen": command<NoArgs, boolean>(),
  "window|set_fullscreen": command<{ value: boolean }>(),
  "window|is_maximized": command<NoArgs, boolean>(),
  "window|set_theme": command<{ theme: "dark" | "light" }>(),
  /** Milliseconds from the last key the window handed the page before its latest button press to that press; null when none came before it. */
  "window|key_before_press": command<NoArgs, number | null>(),
  /** Null when the user cancelled; a list of paths when `multiple` was set. */
  "dialog|open": command<{ options: OpenDialogOptions }, string | string[] | null>(),
  "opener|open_url": command<{ url: string }>(),
  /** Puts the text on the desktop's clipboard. */
  "clipboard|write_text": command<{ text: string }>(),
};

type ShellCommands = typeof shellCommands;
export type ShellCommandName = keyof ShellCommands;
type ShellArgs<C extends ShellCommandName> = ShellCommands[C] extends Command<infer A, unknown> ? A : never;
type ShellResult<C extends ShellCommandName> = ShellCommands[C] extends Command<never, infer R> ? R : never;
type ShellArgsParameter<C extends ShellCommandName> = NoArgs extends ShellArgs<C> ? [args?: ShellArgs<C>] : [args: ShellArgs<C>];

/** Runs one of the shell's own commands; the shell refuses any outside its permission set. */
export function callShell<C extends ShellCommandName>(cmd: C, ...args: ShellArgsParameter<C>): Promise<ShellResult<C>> {
  return invoke<ShellResult<C>>(`${SHELL_COMMAND_PREFIX}${cmd}`, (args[0] ?? {}) as InvokeArgs);
}
