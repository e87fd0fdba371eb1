import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { backendApi, Channel } from "./index";
import type { QuickConnectConfig, SaveHostPayload, TransferRequest } from "./types";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => shell.remove());

const events = new Channel();
const progress = new Channel();
const onEvent = { __channel: events.id };
const onProgress = { __channel: progress.id };

const quick: QuickConnectConfig = {
  protocol: "ssh",
  host: "10.0.0.5",
  port: 22,
  username: "ada",
  authType: "password",
  password: "pw",
};

const hostPayload: SaveHostPayload = {
  label: "web",
  group: "Prod",
  protocol: "ssh",
  host: "web.internal",
  port: 2222,
  username: "deploy",
  authType: "key",
  privateKeyPath: "/home/ada/.ssh/id_ed25519",
  ftpsImplicit: false,
  colorTag: "blue",
};

const transfer: TransferRequest = {
  connId: "c1",
  taskId: "t1",
  direction: "upload",
  localPath: "/home/ada/a.txt",
  remotePath: "/srv/a.txt",
};

type Api = typeof backendApi;
type Case = [label: string, call: (api: Api) => Promise<unknown>, cmd: string, args: Record<string, unknown>];

// One row per method (and per optional-argument variant): the command and the argument object,
// keys in the order they are written.
const cases: Case[] = [
  ["listFolders", (api) => api.listFolders(), "list_folders", {}],
  ["createFolder", (api) => api.createFolder("Prod", "p1"), "create_folder", { name: "Prod", parentId: "p1" }],
  ["createFolder at the top", (api) => api.createFolder("Prod"), "create_folder", { name: "Prod", parentId: null }],
  ["renameFolder", (api) => api.renameFolder("f1", "Staging"), "rename_folder", { id: "f1", name: "Staging" }],
  ["deleteFolder", (api) => api.deleteFolder("f1"), "delete_folder", { id: "f1" }],
  ["moveHostToFolder", (api) => api.moveHostToFolder("h1", "f1"), "move_host_to_folder", { hostId: "h1", folderId: "f1" }],
  ["moveHostToFolder to the top", (api) => api.moveHostToFolder("h1"), "move_host_to_folder", { hostId: "h1", folderId: null }],
  ["listHosts", (api) => api.listHosts(), "list_hosts", {}],
  ["saveHost", (api) => api.saveHost(hostPayload), "save_host", { payload: hostPayload }],
  ["deleteHost", (api) => api.deleteHost("h1"), "delete_host", { id: "h1" }],
  ["duplicateHost", (api) => api.duplicateHost("h1"), "duplicate_host", { id: "h1" }],
  [
    "trustHostKey",
    (api) => api.trustHostKey("web:22", "ssh-ed25519", "SHA256:abc"),
    "trust_host_key",
    { hostPort: "web:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc" },
  ],
  ["removeTrustedHostKey", (api) => api.removeTrustedHostKey("web:22"), "remove_trusted_host_key", { hostPort: "web:22" }],
  ["importSshConfig", (api) => api.importSshConfig(), "import_ssh_config", {}],
  ["pickWorkspaceFile", (api) => api.pickWorkspaceFile(), "pick_workspace_file", {}],
  ["saveWorkspaceFile", (api) => api.saveWorkspaceFile("Ops", "{}\n"), "save_workspace_file", { name: "Ops", document: "{}\n" }],
  ["saveTextFile", (api) => api.saveTextFile("pane", "x\n", "cast"), "save_text_file", { name: "pane", text: "x\n", extension: "cast" }],
  ["saveTextFile", (api) => api.saveTextFile("pane", "x\n"), "save_text_file", { name: "pane", text: "x\n", extension: null }],
  [
    "connectLocalShell",
    (api) => api.connectLocalShell(120, 40, events, "/srv"),
    "connect_local_shell",
    { cols: 120, rows: 40, cwd: "/srv", onEvent },
  ],
  [
    "connectLocalShell without a folder",
    (api) => api.connectLocalShell(80, 24, events),
    "connect_local_shell",
    { cols: 80, rows: 24, cwd: null, onEvent },
  ],
  [
    "connectSsh to a saved host",
    (api) => api.connectSsh({ hostId: "h1" }, 80, 24, events),
    "connect_ssh",
    { hostId: "h1", quickConfig: null, authAttemptId: null, cols: 80, rows: 24, onEvent },
  ],
  [
    "connectSsh with a quick configuration and an attempt",
    (api) => api.connectSsh({ quickConfig: quick, authAttemptId: "a1" }, 100, 30, events),
    "connect_ssh",
    { hostId: null, quickConfig: quick, authAttemptId: "a1", cols: 100, rows: 30, onEvent },
  ],
  ["cancelSshAttempt", (api) => api.cancelSshAttempt("a1"), "cancel_ssh_attempt", { id: "a1" }],
  ["listTmuxSessions", (api) => api.listTmuxSessions("s1"), "list_tmux_sessions", { sessionId: "s1" }],
  [
    "attachTmuxSession",
    (api) => api.attachTmuxSession("s1", "$3", 80, 24, events),
    "attach_tmux_session",
    { sourceSessionId: "s1", tmuxId: "$3", cols: 80, rows: 24, onEvent },
  ],
  ["writeSession", (api) => api.writeSession("s1", [108, 115, 13]), "write_session", { sessionId: "s1", data: [108, 115, 13] }],
  [
    "broadcastWriteSessions",
    (api) => api.broadcastWriteSessions(["s1", "s2"], [13]),
    "broadcast_write_sessions",
    { sessionIds: ["s1", "s2"], data: [13] },
  ],
  ["resizeSession", (api) => api.resizeSession("s1", 132, 43), "resize_session", { sessionId: "s1", cols: 132, rows: 43 }],
  ["closeSession", (api) => api.closeSession("s1"), "close_session", { sessionId: "s1" }],
  [
    "connectRemoteFiles from a saved host",
    (api) => api.connectRemoteFiles({ hostId: "h1" }),
    "connect_remote_files",
    { hostId: "h1", quickConfig: null, sshSessionId: null, authAttemptId: null },
  ],
  [
    "connectRemoteFiles over a live session",
    (api) => api.connectRemoteFiles({ sshSessionId: "s1", authAttemptId: "a2" }),
    "connect_remote_files",
    { hostId: null, quickConfig: null, sshSessionId: "s1", authAttemptId: "a2" },
  ],
  [
    "connectRemoteFiles with explicit nulls",
    (api) => api.connectRemoteFiles({ hostId: null, quickConfig: quick, sshSessionId: null, authAttemptId: null }),
    "connect_remote_files",
    { hostId: null, quickConfig: quick, sshSessionId: null, authAttemptId: null },
  ],
  ["disconnectRemoteFiles", (api) => api.disconnectRemoteFiles("c1"), "disconnect_remote_files", { connId: "c1" }],
  ["listRemoteDir", (api) => api.listRemoteDir("c1", "/srv"), "list_remote_dir", { connId: "c1", path: "/srv" }],
  [
    "listRemoteDir with its listing id",
    (api) => api.listRemoteDir("c1", "/srv", "l1"),
    "list_remote_dir",
    { connId: "c1", path: "/srv", listingId: "l1" },
  ],
  ["cancelRemoteListing", (api) => api.cancelRemoteListing("l1"), "cancel_remote_listing", { listingId: "l1" }],
  ["remoteMkdir", (api) => api.remoteMkdir("c1", "/srv/new"), "remote_mkdir", { connId: "c1", path: "/srv/new" }],
  [
    "remoteRename",
    (api) => api.remoteRename("c1", "/srv/a", "/srv/b"),
    "remote_rename",
    { connId: "c1", oldPath: "/srv/a", newPath: "/srv/b" },
  ],
  [
    "remoteDelete",
    (api) => api.remoteDelete("c1", "/srv/a", true),
    "remote_delete",
    { connId: "c1", path: "/srv/a", isDir: true },
  ],
  ["remoteChmod", (api) => api.remoteChmod("c1", "/srv/a", 0o755), "remote_chmod", { connId: "c1", path: "/srv/a", mode: 493 }],
  ["startTransfer", (api) => api.startTransfer(transfer, progress), "start_transfer", { ...transfer, onProgress }],
  ["cancelTransfer", (api) => api.cancelTransfer("t1"), "cancel_transfer", { taskId: "t1" }],
  ["readRemoteText", (api) => api.readRemoteText("c1", "/srv/a"), "read_remote_text", { connId: "c1", path: "/srv/a" }],
  [
    "saveRemoteText",
    (api) => api.saveRemoteText("c1", "/srv/a", "r1", "x\n"),
    "save_remote_text",
    { connId: "c1", path: "/srv/a", revision: "r1", text: "x\n", encoding: null },
  ],
  [
    "saveRemoteText with an encoding",
    (api) => api.saveRemoteText("c1", "/srv/a", "r1", "x\n", { lineEndings: "crlf", hasBom: true }),
    "save_remote_text",
    { connId: "c1", path: "/srv/a", revision: "r1", text: "x\n", encoding: { lineEndings: "crlf", hasBom: true } },
  ],
  ["getLocalHomeDir", (api) => api.getLocalHomeDir(), "get_local_home_dir", {}],
  ["isLocalDir", (api) => api.isLocalDir("/tmp"), "is_local_dir", { path: "/tmp" }],
  ["listLocalDrives", (api) => api.listLocalDrives(), "list_local_drives", {}],
  ["listLocalDir", (api) => api.listLocalDir("/tmp"), "list_local_dir", { path: "/tmp" }],
  ["localMkdir", (api) => api.localMkdir("/tmp/x"), "local_mkdir", { path: "/tmp/x" }],
  ["localRename", (api) => api.localRename("/tmp/x", "/tmp/y"), "local_rename", { oldPath: "/tmp/x", newPath: "/tmp/y" }],
  ["localDelete", (api) => api.localDelete("/tmp/x", false), "local_delete", { path: "/tmp/x", isDir: false }],
  ["checkForUpdate", (api) => api.checkForUpdate(), "check_for_update", {}],
  [
    "downloadAndLaunchUpdate",
    (api) => api.downloadAndLaunchUpdate("https://u.example/t.deb", null, progress),
    "download_and_launch_update",
    { url: "https://u.example/t.deb", expectedSha256: null, onProgress },
  ],
];

describe("backendApi", () => {
  it.each(cases)("%s sends %s with the exact argument object", async (_, call, cmd, args) => {
    await call(backendApi);
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0]!.cmd).toBe(cmd);
    // Entries, not just equality: keys must be present (never left out) and in the written order.
    expect(Object.entries(shell.calls[0]!.args)).toEqual(Object.entries(args));
  });

  it("has a row above for each of its 45 methods", () => {
    const covered = new Set(cases.map(([label]) => label.split(" ")[0]));
    expect([...covered].sort()).toEqual(Object.keys(backendApi).sort());
    expect(Object.keys(backendApi)).toHaveLength(45);
  });

  it("writes optional arguments as JSON null rather than leaving them out", async () => {
    await backendApi.connectSsh({ hostId: "h1" }, 80, 24, events);
    expect(shell.bodies[0]).toContain('"quickConfig":null,"authAttemptId":null');
  });

  it.each([
    ["a byte array", new Uint8Array([0, 1, 127, 128, 255]), [0, 1, 127, 128, 255]],
    ["an empty byte array", new Uint8Array(), []],
    ["UTF-8 encoded text with a CR", new TextEncoder().encode("é\r"), [195, 169, 13]],
    ["a plain number list", [27, 91, 65], [27, 91, 65]],
  ])("writeSession sends %s compactly, read back as the record's numbers", async (_, bytes, data) => {
    await backendApi.writeSession("s1", bytes);
    await backendApi.broadcastWriteSessions(["s1"], bytes);
    expect(shell.calls.map((c) => c.args.data)).toEqual([data, data]);
    expect(shell.bodies[0]).toContain(`"data":{"__bytes":"${btoa(String.fromCharCode(...data))}"}`);
  });

  it("resolves with the command's result and rejects with its error unchanged", async () => {
    shell.respond(() => JSON.stringify({ ok: 2 }));
    await expect(backendApi.broadcastWriteSessions(["s1", "s2"], [13])).resolves.toBe(2);
    shell.respond(() => JSON.stringify({ err: "Remote file connection not found" }));
    await expect(backendApi.listRemoteDir("c9", "/")).rejects.toBe("Remote file connection not found");
  });
});
