import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { Channel } from "./channel";
import { call, callShell, COMMAND_NAMES, shellCommands } from "./commands";

// The native command table, read from its source: one `{"name", SyncHandler{…}` or
// `{"name", AsyncHandler{…}` entry per command.
const NATIVE_SOURCES = join(dirname(fileURLToPath(import.meta.url)), "../../../src");
const TABLE_SOURCE = join(NATIVE_SOURCES, "commands/table.cpp");
// The shell's own commands: the main window's permission set, a list of quoted names.
const SHELL_PERMISSIONS_SOURCE = join(NATIVE_SOURCES, "webview/shell_permissions.cpp");

function shellPermissionSet(): string[] {
  const source = readFileSync(SHELL_PERMISSIONS_SOURCE, "utf8");
  const list = /kAllowed\s*=\s*\{([^}]*)\}/.exec(source);
  expect(list, "the permission set in the shell's source").not.toBeNull();
  const names = [...list![1]!.matchAll(/"([a-z_]+\|[a-z_]+)"/g)].map((m) => m[1]!);
  expect(names.length).toBeGreaterThan(0);
  return names;
}

function nativeCommandNames(): string[] {
  const source = readFileSync(TABLE_SOURCE, "utf8");
  const names = [...source.matchAll(/\{\s*"([a-z0-9_]+)"\s*,\s*(?:Sync|Async)Handler\s*\{/g)].map((m) => m[1]!);
  // A change in the table's layout must fail here rather than quietly shrink the list.
  const entries = source.match(/(?:Sync|Async)Handler\s*\{/g) ?? [];
  expect(names.length).toBe(entries.length);
  expect(names.length).toBeGreaterThan(0);
  return names;
}

describe("the command map", () => {
  it("names exactly the commands of the native table, each once", () => {
    const native = nativeCommandNames();
    expect(new Set(native).size).toBe(native.length);
    expect([...COMMAND_NAMES].sort()).toEqual([...native].sort());
  });

  it("calls only shell commands of the main window's permission set", () => {
    const allowed = shellPermissionSet();
    expect(Object.keys(shellCommands).filter((name) => !allowed.includes(name))).toEqual([]);
  });
});

describe("call", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.remove());

  it("sends the command with its arguments, and an empty object when it takes none", async () => {
    const events = new Channel();
    await call("resize_session", { sessionId: "s1", cols: 80, rows: 24 });
    await call("list_hosts");
    await call("connect_local_shell", { cols: 80, rows: 24, cwd: null, onEvent: events });
    expect(shell.calls).toEqual([
      { cmd: "resize_session", args: { sessionId: "s1", cols: 80, rows: 24 } },
      { cmd: "list_hosts", args: {} },
      { cmd: "connect_local_shell", args: { cols: 80, rows: 24, cwd: null, onEvent: { __channel: events.id } } },
    ]);
  });

  it("sends a shell command under the shell's prefix", async () => {
    await callShell("window|set_fullscreen", { value: true });
    await callShell("window|show");
    expect(shell.calls).toEqual([
      { cmd: "plugin:window|set_fullscreen", args: { value: true } },
      { cmd: "plugin:window|show", args: {} },
    ]);
  });

  it("resolves with the result and rejects with the error value unchanged", async () => {
    shell.respond(() => JSON.stringify({ ok: ["h1", "h2"] }));
    await expect(call("take_desktop_launches")).resolves.toEqual(["h1", "h2"]);
    const error = { code: "stale", message: "changed on the server" };
    shell.respond(() => JSON.stringify({ err: error }));
    await expect(call("read_remote_text", { connId: "c1", path: "/etc/motd" })).rejects.toEqual(error);
  });
});

// Never run: the typecheck reads these lines, and each marked one must stay an error, so the map
// keeps refusing wrong names, arguments and uses of results.
export async function misuses(): Promise<void> {
  // @ts-expect-error: not a command of the native table
  await call("list_hostz");
  // @ts-expect-error: a command with arguments needs them
  await call("delete_host");
  // @ts-expect-error: an argument of the wrong type
  await call("delete_host", { id: 7 });
  // @ts-expect-error: a missing argument
  await call("rename_folder", { id: "f1" });
  // @ts-expect-error: an argument the handler does not read
  await call("delete_host", { id: "h1", force: true });
  // @ts-expect-error: arguments for a command that takes none
  await call("list_hosts", { id: "h1" });
  // @ts-expect-error: bytes travel as a Uint8Array, not as text
  await call("write_session", { sessionId: "s1", data: "ls\r" });
  // @ts-expect-error: the result is a list of hosts, not one host
  const host: { id: string } = await call("list_hosts");
  // @ts-expect-error: the session id is text
  const sessionId: number = await call("connect_local_shell", { cols: 80, rows: 24, cwd: null, onEvent: new Channel() });
  // @ts-expect-error: not a shell command the page may call
  await callShell("automation|echo");
  // @ts-expect-error: the fullscreen switch needs its value
  await callShell("window|set_fullscreen");
  void host;
  void sessionId;
}
