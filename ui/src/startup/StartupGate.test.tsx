import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { click, deferred, flush, mount, unmountAll } from "../test/render";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { StartupGate } from "./StartupGate";

let shell: FakeShell | null = null;

function app() {
  return (
    <StartupGate>
      <p data-testid="the-app">app</p>
    </StartupGate>
  );
}

function answer(statuses: Record<string, unknown>) {
  shell = installFakeShell((call) => {
    const value = statuses[call.cmd];
    if (value instanceof Error) return JSON.stringify({ err: value.message });
    return JSON.stringify({ ok: value ?? null });
  });
}

beforeEach(() => {
  useLocaleThemeStore.getState().setLocale("en");
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  unmountAll();
  shell?.remove();
  shell = null;
});

describe("StartupGate", () => {
  it("renders the application at once, without any backend call, outside the shell", () => {
    const view = mount(app());
    expect(view.byTestId("the-app")).not.toBeNull();
    expect(view.byTestId("startup-screen")).toBeNull();
  });

  it("shows the checking screen until the backend answers, then the application", async () => {
    const status = deferred<string>();
    shell = installFakeShell(() => status.promise);
    const view = mount(app());
    expect(view.get("startup-loading").textContent).toContain("Checking local data…");
    expect(view.byTestId("the-app")).toBeNull();
    status.resolve(JSON.stringify({ ok: { status: "ready" } }));
    await flush();
    expect(view.byTestId("the-app")).not.toBeNull();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["get_startup_status"]);
  });

  it("explains a missing data directory without a path box and with the general advice", async () => {
    answer({ get_startup_status: { status: "recovery", reason: "dataDirectory" } });
    const view = mount(app());
    await flush();
    expect(view.get("startup-reason").textContent).toBe(
      "Tarnwick could not locate its data directory. Check that your operating system profile is accessible.",
    );
    expect(view.byTestId("startup-directory")).toBeNull();
    expect(view.get("startup-advice").textContent).toContain("If you need to restore a backup");
  });

  it("shows the directory and the keep-files advice for an unusable vault key", async () => {
    answer({ get_startup_status: { status: "recovery", reason: "vaultKey", dataDirectory: "/home/ada/.local/share/tarnwick" } });
    const view = mount(app());
    await flush();
    expect(view.get<HTMLInputElement>("startup-directory-path").value).toBe("/home/ada/.local/share/tarnwick");
    expect(view.get<HTMLInputElement>("startup-directory-path").readOnly).toBe(true);
    expect(view.get("startup-advice").textContent).toContain("Keep the existing files.");
  });

  it("shows a rejected status command as unavailable, with no path box", async () => {
    answer({ get_startup_status: new Error("Startup state unavailable") });
    const view = mount(app());
    await flush();
    expect(view.get("startup-reason").dataset.reason).toBe("unavailable");
    expect(view.get("startup-reason").textContent).toContain("Tarnwick could not check local data.");
    expect(view.byTestId("startup-directory")).toBeNull();
  });

  it("replaces the recovery screen by the application when a retry succeeds", async () => {
    const retry = deferred<string>();
    shell = installFakeShell((call) =>
      call.cmd === "retry_startup"
        ? retry.promise
        : JSON.stringify({ ok: { status: "recovery", reason: "storage", dataDirectory: "/data" } }),
    );
    const view = mount(app());
    await flush();
    click(view.get("startup-retry"));
    const button = view.get<HTMLButtonElement>("startup-retry");
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe("Checking…");
    click(button);
    retry.resolve(JSON.stringify({ ok: { status: "ready" } }));
    await flush();
    expect(view.byTestId("the-app")).not.toBeNull();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["get_startup_status", "retry_startup"]);
  });

  it("keeps showing recovery, with the new reason, when a retry fails again", async () => {
    answer({
      get_startup_status: { status: "recovery", reason: "storage", dataDirectory: "/data" },
      retry_startup: { status: "recovery", reason: "vaultKey", dataDirectory: "/data" },
    });
    const view = mount(app());
    await flush();
    click(view.get("startup-retry"));
    await flush();
    expect(view.get("startup-reason").dataset.reason).toBe("vaultKey");
    expect(view.get<HTMLButtonElement>("startup-retry").disabled).toBe(false);
  });

  it("copies the path and says so", async () => {
    answer({ get_startup_status: { status: "recovery", reason: "storage", dataDirectory: "/data dir" } });
    const view = mount(app());
    await flush();
    click(view.get("startup-copy"));
    await flush();
    expect(shell!.calls.find((c) => c.cmd === "plugin:clipboard|write_text")?.args).toEqual({ text: "/data dir" });
    expect(view.get("startup-copy-feedback").textContent).toBe("Path copied");
  });

  it("selects the path for copying by hand when the clipboard refuses", async () => {
    answer({
      get_startup_status: { status: "recovery", reason: "storage", dataDirectory: "/data" },
      "plugin:clipboard|write_text": new Error("denied"),
    });
    const view = mount(app());
    await flush();
    click(view.get("startup-copy"));
    await flush();
    const field = view.get<HTMLInputElement>("startup-directory-path");
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, "/data".length]);
    expect(view.get("startup-copy-feedback").textContent).toBe("Path selected. Use your system copy shortcut.");
  });

  it("renders a hostile directory name as text", async () => {
    const path = '<img src=x onerror="alert(1)">';
    answer({ get_startup_status: { status: "recovery", reason: "storage", dataDirectory: path } });
    const view = mount(app());
    await flush();
    expect(view.get<HTMLInputElement>("startup-directory-path").value).toBe(path);
    expect(document.querySelector("img")).toBeNull();
  });

  it("switches the screen's language", async () => {
    answer({ get_startup_status: { status: "recovery", reason: "dataDirectory" } });
    const view = mount(app());
    await flush();
    click(view.get("language-zh"));
    expect(view.get("startup-recovery").textContent).toContain("暂时无法打开本机数据");
    expect(view.get("language-zh").getAttribute("aria-pressed")).toBe("true");
    click(view.get("language-en"));
    expect(view.get("startup-recovery").textContent).toContain("Local data needs attention");
  });

  it("ignores the late answer of the first mount when mounted twice (strict mode)", async () => {
    const answers: ReturnType<typeof deferred<string>>[] = [];
    shell = installFakeShell(() => {
      const next = deferred<string>();
      answers.push(next);
      return next.promise;
    });
    const { StrictMode } = await import("react");
    const view = mount(<StrictMode>{app()}</StrictMode>);
    expect(answers).toHaveLength(2);
    answers[1]!.resolve(JSON.stringify({ ok: { status: "recovery", reason: "storage" } }));
    await flush();
    answers[0]!.resolve(JSON.stringify({ ok: { status: "ready" } }));
    await flush();
    expect(view.byTestId("the-app")).toBeNull();
    expect(view.get("startup-reason").dataset.reason).toBe("storage");
  });
});
