import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ProfilePreview } from "../bridge";
import { useHostLibrary } from "../stores/hostLibrary";
import { installFakeShell, type FakeShell, type SentCall } from "../test/fakeShell";
import { click, deferred, flush, keyDown, mount, unmountAll } from "../test/render";
import ProfileImport from "./ProfileImport";

const TOKEN = "0b9f1c3e-8a55-4e2b-9a4d-3f7f1d2c6e10";
const PREVIEW: ProfilePreview = {
  token: TOKEN,
  hosts: [
    { label: "web", host: "10.0.0.5", port: 22, username: "admin", proxyJump: "bastion", format: "openSsh", status: "ready" },
    { label: "v6", host: "2001:db8::1", port: 2200, username: "ops", proxyJump: null, format: "putty", status: "conflict" },
    { label: "old", host: "o", port: 22, username: "root", proxyJump: null, format: "cloudAws", status: "existing" },
  ],
  files: [{ fileName: "odd.json", reason: "unsupported" }],
  omitted: 2,
  ready: 1,
  skipped: [{ fileName: "sessions.reg", label: "serial", reason: "notSsh" }],
};

let shell: FakeShell;
let answers: Record<string, () => unknown>;

beforeEach(() => {
  answers = {};
  shell = installFakeShell((call: SentCall) => {
    const answer = answers[call.cmd];
    return answer ? answer() : JSON.stringify({ ok: call.cmd === "list_hosts" || call.cmd === "list_folders" ? [] : null });
  });
});

afterEach(() => {
  unmountAll();
  shell.remove();
});

const rows = () => Array.from(document.querySelectorAll("[data-testid=profile-import-row]")).map((row) => row.textContent);

describe("ProfileImport", () => {
  it("previews, keeps the preview when the picker is cancelled, and imports with the token", async () => {
    let closed = 0;
    const view = mount(<ProfileImport onClose={() => (closed += 1)} />);
    expect(document.activeElement).toBe(view.get("profile-import-choose"));
    expect(view.get("profile-import-choose").textContent).toBe("Choose files");

    const picking = deferred<string>();
    answers.preview_profile_import = () => picking.promise;
    click(view.get("profile-import-choose"));
    expect(view.get("profile-import-choose").textContent).toBe("Reading files…");
    keyDown(view.get("profile-import"), "Escape");
    expect(closed).toBe(0); // not while busy
    picking.resolve(JSON.stringify({ ok: PREVIEW }));
    await flush();

    expect(view.get("profile-import-summary").textContent).toBe("1 ready · 4 will be skipped");
    expect(rows()).toEqual([
      "webadmin@10.0.0.5:22⇢ bastionOpenSSHReady",
      "v6ops@[2001:db8::1]:2200PuTTYConflicting profile or jump alias",
      "oldroot@o:22AWS EC2Already saved",
    ]);
    expect(view.get("profile-import-files").textContent).toBe(
      "odd.json · No supported SSH profiles or cloud instances with usable IP addresses were found.",
    );
    expect(view.get("profile-import-skipped").textContent).toBe("sessions.reg · serial · Not an SSH session");
    expect(view.get("profile-import-confirm").textContent).toBe("Import 1 SSH host");

    answers.preview_profile_import = () => JSON.stringify({ ok: null });
    click(view.get("profile-import-choose"));
    await flush();
    expect(view.get("profile-import-summary").textContent).toBe("1 ready · 4 will be skipped");

    answers.confirm_profile_import = () => JSON.stringify({ ok: { imported: 1, skipped: 4 } });
    click(view.get("profile-import-confirm"));
    await flush();
    expect(shell.calls.find((c) => c.cmd === "confirm_profile_import")?.args).toEqual({ token: TOKEN });
    expect(view.byTestId("profile-import-summary")).toBeNull();
    expect(view.get("profile-import-outcome").textContent).toBe("1 added · 4 skipped");
    expect(view.get("profile-import-choose").textContent).toBe("Choose other files");
    expect(shell.calls.some((c) => c.cmd === "list_hosts")).toBe(true);
    expect(useHostLibrary.getState().loading).toBe(false);
  });

  it("shows the backend's refusal as it is and asks for the files again", async () => {
    const view = mount(<ProfileImport onClose={() => {}} />);
    answers.preview_profile_import = () => JSON.stringify({ err: "Select up to 32 files at a time" });
    click(view.get("profile-import-choose"));
    await flush();
    expect(view.get("profile-import-error").textContent).toBe("Select up to 32 files at a time");

    answers.preview_profile_import = () => JSON.stringify({ ok: PREVIEW });
    click(view.get("profile-import-choose"));
    await flush();
    expect(view.byTestId("profile-import-error")).toBeNull();

    answers.confirm_profile_import = () => JSON.stringify({ err: "Import preview expired. Select the files again." });
    click(view.get("profile-import-confirm"));
    await flush();
    expect(view.get("profile-import-error").textContent).toBe("Import preview expired. Select the files again.");
    expect(view.byTestId("profile-import-rows")).toBeNull();
    expect(view.byTestId("profile-import-confirm")).toBeNull();
    expect(shell.calls.some((c) => c.cmd === "list_hosts")).toBe(false);
  });

  it("offers no import when nothing is ready", async () => {
    const view = mount(<ProfileImport onClose={() => {}} />);
    answers.preview_profile_import = () =>
      JSON.stringify({ ok: { ...PREVIEW, token: null, ready: 0, hosts: PREVIEW.hosts.slice(2) } });
    click(view.get("profile-import-choose"));
    await flush();
    expect(view.get("profile-import-summary").textContent).toBe("0 ready · 3 will be skipped");
    expect(view.byTestId("profile-import-confirm")).toBeNull();
  });

  it("lists skipped entries by name and reason, the first fifty of them, and counts the rest", async () => {
    const view = mount(<ProfileImport onClose={() => {}} />);
    const skipped = [
      { fileName: "aws.json", label: "", reason: "host" as const },
      ...Array.from({ length: 51 }, (_, i) => ({ fileName: "s.reg", label: `s${i}`, reason: "proxy" as const })),
    ];
    answers.preview_profile_import = () =>
      JSON.stringify({ ok: { ...PREVIEW, files: [], omitted: skipped.length, skipped } });
    click(view.get("profile-import-choose"));
    await flush();
    const entries = Array.from(document.querySelectorAll("[data-testid=profile-import-skipped-entry]")).map((e) => e.textContent);
    expect(entries).toHaveLength(50);
    expect(entries[0]).toBe("aws.json · (no name) · Missing or invalid host address");
    expect(entries[1]).toBe("s.reg · s0 · Connects through a proxy command or proxy setting");
    expect(view.get("profile-import-skipped").lastElementChild?.textContent).toBe("and 2 more skipped entries");
    expect(view.byTestId("profile-import-files")).toBeNull();
  });
});
