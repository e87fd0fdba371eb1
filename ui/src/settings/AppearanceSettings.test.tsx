import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { usePreferenceStore } from "../stores/preferenceStore";
import { useTabStore } from "../stores/tabStore";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { installFakeShell, type FakeShell, type SentCall } from "../test/fakeShell";
import { click, deferred, flush, mount, unmountAll } from "../test/render";
import AppearanceSettings from "./AppearanceSettings";
import { DEFAULT_CLIENT_PREFERENCES } from "../preferences/clientPreferences";

let shell: FakeShell;
let replies: Record<string, (call: SentCall) => unknown>;

function type(input: HTMLInputElement, value: string) {
  act(() => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function calls(cmd: string) {
  return shell.calls.filter((call) => call.cmd === cmd);
}

beforeEach(() => {
  localStorage.clear();
  usePreferenceStore.setState({ preferences: { ...DEFAULT_CLIENT_PREFERENCES } });
  replies = {};
  shell = installFakeShell((call) => JSON.stringify(replies[call.cmd]?.(call) ?? { ok: null }));
});

afterEach(() => {
  unmountAll();
  shell.remove();
  vi.restoreAllMocks();
});

// The terminal section draws every palette card, which jsdom renders slowly on a loaded machine.
describe("AppearanceSettings", { timeout: 30000 }, () => {
  it("marks the log-review preset once its three values are chosen by hand", async () => {
    const view = mount(<AppearanceSettings onClose={() => {}} />);
    expect(view.get("settings-preset-everyday").getAttribute("aria-pressed")).toBe("true");
    click(view.get("settings-scrollback-30000"));
    click(view.get("settings-cursor-underline"));
    expect(view.get("settings-preset-logs").getAttribute("aria-pressed")).toBe("false");
    click(view.get("settings-blink"));
    expect(view.get("settings-preset-logs").getAttribute("aria-pressed")).toBe("true");
    expect(JSON.parse(localStorage.getItem("tarnwick_client_preferences_v1")!)).toMatchObject({
      scrollback: 30000,
      cursor: "underline",
      blink: false,
    });
  });

  it("loads SSH timers once per dialog and ignores a choice while a save runs", async () => {
    const save = deferred<unknown>();
    let saved = 0;
    replies.get_ssh_preferences = () => ({ ok: { keepaliveSeconds: 15, connectTimeoutSeconds: 15 } });
    const view = mount(<AppearanceSettings onClose={() => {}} />);
    click(view.get("settings-nav-connection"));
    await flush();
    click(view.get("settings-nav-terminal"));
    click(view.get("settings-nav-connection"));
    await flush();
    expect(calls("get_ssh_preferences")).toHaveLength(1);

    shell.respond((call) => {
      if (call.cmd !== "save_ssh_preferences") return JSON.stringify({ ok: null });
      saved++;
      return save.promise.then(() => JSON.stringify({ ok: call.args.preferences }));
    });
    click(view.get("settings-ssh-keepalive-30"));
    await flush();
    expect(view.get<HTMLButtonElement>("settings-ssh-timeout-60").disabled).toBe(true);
    click(view.get("settings-ssh-timeout-60"));
    await flush();
    expect(saved).toBe(1);
    save.resolve(null);
    await flush();
    expect(calls("save_ssh_preferences")[0]!.args).toEqual({
      preferences: { keepaliveSeconds: 30, connectTimeoutSeconds: 15 },
    });
    expect(view.get("settings-ssh-keepalive-30").getAttribute("aria-pressed")).toBe("true");
    expect(view.get("settings-ssh-timeout-15").getAttribute("aria-pressed")).toBe("true");

    view.unmount();
    replies.get_ssh_preferences = () => ({ ok: { keepaliveSeconds: 30, connectTimeoutSeconds: 15 } });
    shell.respond((call) => JSON.stringify(replies[call.cmd]?.(call) ?? { ok: null }));
    const again = mount(<AppearanceSettings onClose={() => {}} />);
    click(again.get("settings-nav-connection"));
    await flush();
    expect(calls("get_ssh_preferences")).toHaveLength(2);
  });

  it("keeps Generate disabled for a blank name and sends the name as typed", async () => {
    replies.generate_ssh_keypair = () => ({
      ok: { privateKeyPath: "/h/.ssh/k1", publicKeyPath: "/h/.ssh/k1.pub", publicKey: "ssh-ed25519 AAAA tarnwick-k1", fingerprint: "SHA256:x" },
    });
    const view = mount(<AppearanceSettings onClose={() => {}} />);
    click(view.get("settings-nav-vault"));
    type(view.get("settings-key-name"), "   ");
    expect(view.get<HTMLButtonElement>("settings-key-generate").disabled).toBe(true);
    type(view.get("settings-key-name"), " k1 ");
    click(view.get("settings-key-generate"));
    await flush();
    expect(calls("generate_ssh_keypair")[0]!.args).toEqual({ name: " k1 ", passphrase: null });
    expect(view.get("settings-key-public").textContent).toBe("ssh-ed25519 AAAA tarnwick-k1");
  });

  it("copies the public key, and shows the clipboard's refusal as the generator's error", async () => {
    replies.generate_ssh_keypair = () => ({
      ok: { privateKeyPath: "/h/.ssh/k1", publicKeyPath: "/h/.ssh/k1.pub", publicKey: "ssh-ed25519 AAAA k1", fingerprint: "SHA256:x" },
    });
    replies["plugin:clipboard|write_text"] = () => ({ err: "Clipboard unavailable" });
    const view = mount(<AppearanceSettings onClose={() => {}} />);
    click(view.get("settings-nav-vault"));
    click(view.get("settings-key-generate"));
    await flush();
    click(view.get("settings-key-copy"));
    await flush();
    expect(view.get("settings-key-error").textContent).toBe("Clipboard unavailable");
    expect(view.get("settings-key-copy").textContent).toBe("Copy Public Key");

    delete replies["plugin:clipboard|write_text"];
    click(view.get("settings-key-copy"));
    await flush();
    expect(calls("plugin:clipboard|write_text").map((c) => c.args)).toEqual([{ text: "ssh-ed25519 AAAA k1" }, { text: "ssh-ed25519 AAAA k1" }]);
    expect(view.get("settings-key-copy").textContent).toBe("Copied");
  });

  it("needs six backup characters, reloads the library after a restore and shows errors unchanged", async () => {
    replies.import_encrypted_backup = () => ({ ok: { foldersImported: 2, hostsImported: 3, hostsSkipped: 1 } });
    replies.list_hosts = () => ({ ok: [] });
    replies.list_folders = () => ({ ok: [] });
    replies.export_encrypted_backup = () => ({ err: "Master backup passphrase must be at least 6 characters" });
    const view = mount(<AppearanceSettings onClose={() => {}} />);
    click(view.get("settings-nav-vault"));
    type(view.get("settings-backup-passphrase"), "12345");
    expect(view.get<HTMLButtonElement>("settings-backup-export").disabled).toBe(true);
    expect(view.get<HTMLButtonElement>("settings-backup-import").disabled).toBe(true);
    type(view.get("settings-backup-passphrase"), "密码密码密码");
    expect(view.get<HTMLButtonElement>("settings-backup-import").disabled).toBe(false);
    click(view.get("settings-backup-import"));
    await flush();
    expect(calls("list_hosts")).toHaveLength(1);
    expect(view.get("settings-backup-message").textContent).toBe("Restored 2 folder(s), 3 host(s) (1 skipped).");
    click(view.get("settings-backup-export"));
    await flush();
    expect(view.get("settings-backup-message").getAttribute("role")).toBe("alert");
    expect(view.get("settings-backup-message").textContent).toBe("Master backup passphrase must be at least 6 characters");
    expect(view.get<HTMLInputElement>("settings-backup-passphrase").value).toBe("密码密码密码");
  });

  it("switches a dark palette to the light default when the light theme is chosen", async () => {
    useTabStore.getState().setTerminalTheme("tokyo-night");
    const view = mount(<AppearanceSettings onClose={() => {}} />);
    click(view.get("settings-nav-appearance"));
    click(view.get("settings-theme-light"));
    expect(useLocaleThemeStore.getState().themePreference).toBe("light");
    expect(useTabStore.getState().terminalTheme).toBe("bluecove-light");
  });
});
