import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "./test/fakeShell";
import { App } from "./App";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean | undefined;
}

let shell: FakeShell;
let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  globalThis.IS_REACT_ACT_ENVIRONMENT = true;
  vi.useFakeTimers();
  shell = installFakeShell();
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  shell.remove();
  vi.useRealTimers();
});

// The startup gate asks the backend for its status as soon as it mounts; these tests are about
// the window commands, which come beside that call.
const windowCalls = () => shell.calls.map((c) => c.cmd).filter((cmd) => cmd.startsWith("plugin:window|"));

async function settle() {
  await act(async () => {
    await vi.runAllTimersAsync();
  });
}

describe("App", () => {
  it("renders the startup screen while the backend's status is pending", async () => {
    shell.respond(() => new Promise(() => {}));
    act(() => root.render(<App />));
    expect(container.textContent).toContain("Tarnwick");
    expect(container.querySelector('[data-testid="startup-loading"]')).not.toBeNull();
  });

  it("renders the application once the backend reports ready", async () => {
    shell.respond((call) => JSON.stringify({ ok: call.cmd === "get_startup_status" ? { status: "ready" } : null }));
    act(() => root.render(<App />));
    await settle();
    expect(container.querySelector('[data-testid="app-root"]')).not.toBeNull();
    expect(shell.calls[0]?.cmd).toBe("get_startup_status");
  });

  it("shows and then focuses the window after the first commit, not during it", async () => {
    act(() => root.render(<App />));
    expect(windowCalls()).toEqual([]);
    await settle();
    expect(windowCalls()).toEqual(["plugin:window|show", "plugin:window|set_focus"]);
  });

  it("still focuses the window when showing it fails, and swallows both failures", async () => {
    shell.respond(() => JSON.stringify({ err: "window is gone" }));
    act(() => root.render(<App />));
    await settle();
    expect(windowCalls()).toEqual(["plugin:window|show", "plugin:window|set_focus"]);
  });

  it("does not wait for an animation frame, which a hidden window never fires", async () => {
    const frame = vi.spyOn(window, "requestAnimationFrame");
    act(() => root.render(<App />));
    await act(async () => {
      vi.advanceTimersByTime(0);
      await Promise.resolve();
    });
    expect(frame).not.toHaveBeenCalled();
    expect(windowCalls()[0]).toBe("plugin:window|show");
  });
});
