import { afterEach, describe, expect, it } from "vitest";
import type { FileConnStatus, Tab } from "../models/tabModel";
import { mount, unmountAll } from "../test/render";
import { FileManagerView } from "./FileManagerView";

function view(status: FileConnStatus, kind: Tab["kind"] = "ssh", error?: string): Tab {
  return { id: "v1", title: "box", kind, colorTag: "#000", viewMode: "files", fileConnStatus: status, fileConnError: error };
}

afterEach(unmountAll);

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
