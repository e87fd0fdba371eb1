import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useHostLibrary } from "../stores/hostLibrary";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { installFakeShell, type FakeShell, type SentCall } from "../test/fakeShell";
import { host } from "../test/fixtures";
import { click, flush, mount, typeValue, unmountAll } from "../test/render";
import { HostEditor, type HostEditorProps } from "./HostEditor";

let shell: FakeShell;
let calls: SentCall[];
let closed: number;

beforeEach(() => {
  calls = [];
  closed = 0;
  shell = installFakeShell((call) => {
    calls.push(call);
    if (call.cmd === "save_host") {
      const payload = call.args.payload as Record<string, unknown>;
      return JSON.stringify({ ok: host({ id: "saved", label: payload.label as string, hasPassword: "password" in payload }) });
    }
    return JSON.stringify({ ok: null });
  });
  useLocaleThemeStore.getState().setLocale("en");
  useTabStore.setState({ tabs: [], activeTabId: null });
  useHostLibrary.setState({ hosts: [], folders: [], loading: false });
});

afterEach(() => {
  unmountAll();
  shell.remove();
});

function show(props: Partial<HostEditorProps> = {}) {
  return mount(
    <HostEditor
      mode="host"
      editingHost={null}
      defaultFolderId={null}
      defaultProtocol="ssh"
      onClose={() => (closed += 1)}
      {...props}
    />,
  );
}

function type(testId: string, value: string) {
  typeValue(document.querySelector<HTMLInputElement>(`[data-testid="${testId}"]`)!, value);
}

describe("host editor", () => {
  it("names the first failing field, keeps the values and sends nothing", async () => {
    const view = show();
    type("host-editor-username", "ops");
    type("host-editor-port", "22.5");
    click(view.get("host-editor-save"));
    await flush();
    expect(view.get("host-editor-error").textContent).toBe("Host address is required.");
    type("host-editor-host", "db");
    expect(view.byTestId("host-editor-error")).toBeNull();
    // The cleared alert keeps its room, unannounced, so the fields below stay where they were.
    const room = view.get("host-editor-error-room");
    expect(room.textContent).toBe("Host address is required.");
    expect(room.getAttribute("aria-hidden")).toBe("true");
    expect(room.className).toContain("invisible");
    click(view.get("host-editor-save"));
    await flush();
    expect(view.get("host-editor-error").textContent).toBe("Port must be an integer between 1 and 65535.");
    expect(view.get<HTMLInputElement>("host-editor-username").value).toBe("ops");
    expect(calls.some((call) => call.cmd === "save_host")).toBe(false);
  });

  it("saves and connects: the store gets the host and a tab opens for it", async () => {
    const view = show();
    type("host-editor-host", " db ");
    type("host-editor-username", "ops");
    type("host-editor-password", "pw");
    click(view.get("host-editor-connect"));
    await flush();
    const save = calls.find((call) => call.cmd === "save_host")!;
    expect(save.args.payload).toMatchObject({ host: "db", label: "db", password: "pw", authType: "password" });
    expect(useHostLibrary.getState().hosts.map((entry) => entry.id)).toEqual(["saved"]);
    expect(useTabStore.getState().tabs.map((tab) => tab.hostId)).toEqual(["saved"]);
    expect(closed).toBe(1);
  });

  it("tells of a stored password only by the field's placeholder and its clear action, and can clear it", async () => {
    const view = show({ editingHost: host({ authType: "password", hasPassword: true }) });
    expect(view.byTestId("host-editor-password-stored")).toBeNull();
    expect(view.get<HTMLInputElement>("host-editor-password").value).toBe("");
    expect(view.get<HTMLInputElement>("host-editor-password").placeholder).toBe("Leave blank to keep saved value");
    expect(view.get("host-editor-password-clear").textContent).toBe("Remove saved password");
    click(view.get("host-editor-password-clear"));
    expect(view.get<HTMLInputElement>("host-editor-password").placeholder).toBe("Saved password will be removed on save");
    click(view.get("host-editor-save"));
    await flush();
    const payload = calls.find((call) => call.cmd === "save_host")!.args.payload as Record<string, unknown>;
    expect(payload.clearPassword).toBe(true);
    expect(payload).not.toHaveProperty("password");
  });

  it("clears the pinned key of the saved address after a confirmation", async () => {
    const saved = host({ host: "fe80::1", port: 2200 });
    const view = show({ editingHost: saved });
    type("host-editor-host", "changed.example");
    if (!view.byTestId("host-editor-key-reset")) click(view.get("host-editor-more"));
    click([...view.get("host-editor-key-reset").querySelectorAll("button")][0]!);
    expect(view.get("host-editor-key-reset").textContent).toContain("Clear the stored fingerprint for deploy@[fe80::1]:2200?");
    click(view.get("host-editor-key-reset-confirm"));
    await flush();
    expect(calls.filter((call) => call.cmd === "remove_trusted_host_key").map((call) => call.args)).toEqual([
      { hostPort: "fe80::1:2200" },
    ]);
    expect(view.get("host-editor-key-reset").textContent).toContain("Pinned host key cleared");
  });

  it("keeps the form open with the backend's error text", async () => {
    shell.respond(() => JSON.stringify({ err: "Invalid ProxyJump. Use an SSH alias or [user@]host[:port]." }));
    const view = show();
    type("host-editor-host", "db");
    type("host-editor-username", "ops");
    click(view.get("host-editor-save"));
    await flush();
    expect(view.get("host-editor-error").textContent).toBe("Invalid ProxyJump. Use an SSH alias or [user@]host[:port].");
    expect(closed).toBe(0);
  });

  it("connects a quick connection without saving it", async () => {
    const view = show({ mode: "quick" });
    expect(view.byTestId("host-editor-save")).toBeNull();
    type("host-editor-host", "10.0.0.9");
    type("host-editor-username", "root");
    click(view.get("host-editor-connect"));
    await flush();
    expect(calls.some((call) => call.cmd === "save_host")).toBe(false);
    expect(useTabStore.getState().tabs[0]?.quickConfig).toMatchObject({ host: "10.0.0.9", username: "root", port: 22 });
  });
});
