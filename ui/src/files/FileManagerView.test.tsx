import { afterEach, describe, expect, it } from "vitest";
import type { FileConnStatus, Tab } from "../models/tabModel";
import { useTabStore } from "../stores/tabStore";
import { installFakeShell, type SentCall } from "../test/fakeShell";
import { click, flush, mount, unmountAll } from "../test/render";
import { FileManagerView } from "./FileManagerView";

function view(status: FileConnStatus, kind: Tab["kind"] = "ssh", error?: string): Tab {
  return { id: "v1", title: "box", kind, colorTag: "#000", viewMode: "files", fileConnStatus: status, fileConnError: error };
}

afterEach(() => {
  unmountAll();
  delete window.webkit;
  useTabStore.setState({ tabs: [], dockedFileTabs: [] });
});

describe("file view before it is connected", () => {
  it.each([
    { status: "connecting", kind: "ssh", text: "Connecting SFTP file subsystem...", spinner: true, retry: false },
    { status: "connecting", kind: "ftp", text: "Connecting FTP/FTPS file subsystem...", spinner: true, retry: false },
    { status: "idle", kind: "ssh", text: "Connecting SFTP file subsystem...", spinner: false, retry: true },
    { status: "error", kind: "ssh", text: "Connection refused", spinner: false, retry: true },
  ] as const)("$status ($kind): spinner $spinner, retry $retry", ({ status, kind, text, spinner, retry }) => {
    const shown = mount(<FileManagerView view={view(status, kind, status === "error" ? "Connection refused" : undefined)} visible />);
    const box = shown.get("file-connection");
    expect(box.textContent).toContain(text);
    expect(box.querySelector('[data-testid="file-connecting-spinner"]') !== null).toBe(spinner);
    expect(box.querySelector('[data-testid="file-retry"]') !== null).toBe(retry);
  });
});

describe("remote pane failures", () => {
  // A backend whose connection works: the local side lists, the remote listing is refused by the
  // server for this folder alone. Any other call is never answered.
  function backend(call: SentCall): unknown {
    switch (call.cmd) {
      case "get_local_home_dir":
        return JSON.stringify({ ok: "/home/u" });
      case "list_local_drives":
      case "list_local_dir":
        return JSON.stringify({ ok: [] });
      case "list_remote_dir":
        return JSON.stringify({ err: "SFTP read_dir failed" });
      case "disconnect_remote_files":
        return JSON.stringify({ ok: null });
      default:
        return new Promise(() => undefined);
    }
  }

  it("offers Reconnect with the error of an operation on a live connection, and it opens a new connection", async () => {
    const shell = installFakeShell(backend);
    const connected: Tab = { ...view("connected"), hostId: "h1", fileConnId: "c1", initialRemoteDir: "/srv" };
    useTabStore.setState({ tabs: [connected], dockedFileTabs: [] });
    const shown = mount(<FileManagerView view={connected} visible />);
    await flush();

    const remote = shown.container.querySelector('[data-file-pane="remote"]')!;
    const box = remote.querySelector('[data-testid="file-error"]');
    expect(box?.textContent).toContain("SFTP read_dir failed");
    const reconnect = box!.querySelector<HTMLButtonElement>('[data-testid="file-reconnect"]');
    expect(reconnect?.textContent).toBe("Reconnect");

    click(reconnect!);
    await flush();
    const after = shell.calls.map((c) => c.cmd);
    expect(after).toContain("disconnect_remote_files");
    expect(shell.calls.find((c) => c.cmd === "connect_remote_files")?.args).toMatchObject({ hostId: "h1" });
    expect(useTabStore.getState().tabs[0]).toMatchObject({ fileConnStatus: "connecting" });
  });
});
