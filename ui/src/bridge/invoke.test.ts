import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { Channel, NOT_IN_SHELL_ERROR, appWindow, inShell, invoke, openDialog } from "./index";

let shell: FakeShell | undefined;
afterEach(() => {
  shell?.remove();
  shell = undefined;
});

describe("invoke", () => {
  it("posts the command and its arguments as one JSON text to the tarnwick handler", async () => {
    shell = installFakeShell();
    await invoke("rename_folder", { id: "f1", name: "Prod" });
    expect(shell.postMessage).toHaveBeenCalledTimes(1);
    expect(shell.bodies).toEqual(['{"cmd":"rename_folder","args":{"id":"f1","name":"Prod"}}']);
  });

  it("sends an empty argument object when none is given", async () => {
    shell = installFakeShell();
    await invoke("list_hosts");
    expect(shell.bodies).toEqual(['{"cmd":"list_hosts","args":{}}']);
  });

  it.each([
    ["a number", 42],
    ["a text", "/home/ada"],
    ["null (a command with no result)", null],
    ["false", false],
    ["an object", { connId: "c1", initialDir: "/srv" }],
    ["an array", [{ id: "$1", name: "main" }]],
  ])("resolves with the ok value when it is %s", async (_, value) => {
    shell = installFakeShell(() => JSON.stringify({ ok: value }));
    await expect(invoke("any_command")).resolves.toEqual(value);
  });

  it.each([
    ["a text error", "Remote file connection not found"],
    ["a prefixed text error", 'HOST_KEY_CHALLENGE:{"status":"unknown"}'],
    ["an object error", { code: "io", detail: "SFTP read failed" }],
    ["an object error without further keys", { code: "conflict" }],
    ["an empty text", ""],
  ])("rejects with the err value unchanged when it is %s", async (_, value) => {
    shell = installFakeShell(() => JSON.stringify({ err: value }));
    await expect(invoke("any_command")).rejects.toEqual(value);
  });


  it.each([
    ["text that is not JSON", "<html>"],
    ["an object with neither ok nor err", '{"value":1}'],
    ["a JSON array", "[1,2]"],
    ["a bare JSON text", '"done"'],
    ["no reply at all", undefined],
  ])("rejects with a readable text when the reply is %s", async (_, reply) => {
    shell = installFakeShell(() => reply);
    await expect(invoke("list_hosts")).rejects.toBe("The backend sent an unreadable reply to list_hosts");
  });

  it("rejects with a text naming the command when the handler itself fails", async () => {
    shell = installFakeShell(() => {
      throw new Error("handler went away");
    });
    await expect(invoke("list_hosts")).rejects.toBe(
      "The command bridge failed while running list_hosts: handler went away",
    );
  });

  it("rejects with a clear text outside the shell and posts nothing", async () => {
    expect(inShell()).toBe(false);
    await expect(invoke("list_hosts")).rejects.toBe(NOT_IN_SHELL_ERROR);
  });

  it("reports being inside the shell once the handler exists", () => {
    shell = installFakeShell();
    expect(inShell()).toBe(true);
  });

  it("sends a channel argument as its id and gives every channel its own id", async () => {
    shell = installFakeShell();
    const first = new Channel();
    const second = new Channel();
    await invoke("connect_local_shell", { cols: 80, rows: 24, onEvent: first });
    await invoke("connect_local_shell", { cols: 80, rows: 24, onEvent: second });
    expect(shell.calls.map((c) => c.args.onEvent)).toEqual([{ __channel: first.id }, { __channel: second.id }]);
    expect(first.id).not.toBe(second.id);
    expect(shell.bodies[0]).toContain(`"onEvent":{"__channel":${first.id}}`);
  });
});

describe("shell commands", () => {
  it.each([
    ["show", () => appWindow.show(), "plugin:window|show", {}],
    ["setFocus", () => appWindow.setFocus(), "plugin:window|set_focus", {}],
    ["close", () => appWindow.close(), "plugin:window|close", {}],
    ["minimize", () => appWindow.minimize(), "plugin:window|minimize", {}],
    ["toggleMaximize", () => appWindow.toggleMaximize(), "plugin:window|toggle_maximize", {}],
    ["startDragging", () => appWindow.startDragging(), "plugin:window|start_dragging", {}],
    ["isFullscreen", () => appWindow.isFullscreen(), "plugin:window|is_fullscreen", {}],
    ["setFullscreen", () => appWindow.setFullscreen(true), "plugin:window|set_fullscreen", { value: true }],
    ["isMaximized", () => appWindow.isMaximized(), "plugin:window|is_maximized", {}],
    ["setTheme", () => appWindow.setTheme("dark"), "plugin:window|set_theme", { theme: "dark" }],
    [
      "openDialog",
      () => openDialog({ title: "Upload", multiple: true, directory: false }),
      "plugin:dialog|open",
      { options: { title: "Upload", multiple: true, directory: false } },
    ],
    ["openDialog without options", () => openDialog(), "plugin:dialog|open", { options: {} }],
  ])("%s calls %s", async (_, call, cmd, args) => {
    shell = installFakeShell();
    await call();
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it("passes the dialog's answer through, null for a cancelled dialog", async () => {
    shell = installFakeShell(() => JSON.stringify({ ok: ["/tmp/a", "/tmp/b"] }));
    await expect(openDialog({ multiple: true })).resolves.toEqual(["/tmp/a", "/tmp/b"]);
    shell.respond(() => JSON.stringify({ ok: null }));
    await expect(openDialog()).resolves.toBeNull();
  });
});
