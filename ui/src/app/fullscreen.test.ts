import { describe, expect, it, vi } from "vitest";
import { deferred } from "../test/render";
import { FullscreenSwitch, isFullscreenKey, type FullscreenView } from "./fullscreen";

async function settle() {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}

function key(init: KeyboardEventInit) {
  return new KeyboardEvent("keydown", init);
}

describe("isFullscreenKey", () => {
  it.each<[string, KeyboardEventInit, boolean, boolean]>([
    ["F11 elsewhere", { key: "F11" }, false, true],
    ["Shift+F11 elsewhere", { key: "F11", shiftKey: true }, false, false],
    ["Ctrl+F11 elsewhere", { key: "F11", ctrlKey: true }, false, false],
    ["F11 on macOS", { key: "F11" }, true, false],
    ["Control+⌘+F on macOS", { key: "f", code: "KeyF", ctrlKey: true, metaKey: true }, true, true],
    ["Control+⌘+Shift+F on macOS", { key: "F", code: "KeyF", ctrlKey: true, metaKey: true, shiftKey: true }, true, false],
    ["⌘+F on macOS", { key: "f", code: "KeyF", metaKey: true }, true, false],
    ["Control+⌘+F elsewhere", { key: "f", code: "KeyF", ctrlKey: true, metaKey: true }, false, false],
  ])("%s", (_, init, mac, expected) => {
    expect(isFullscreenKey(key(init), mac)).toBe(expected);
  });
});

function harness() {
  const view: FullscreenView = { fullscreen: false, failed: false };
  const window = { isFullscreen: vi.fn(), setFullscreen: vi.fn() };
  const control = new FullscreenSwitch(window, (update) => Object.assign(view, update));
  return { view, window, control };
}

describe("FullscreenSwitch", () => {
  it("switches to the opposite of the window's current state", async () => {
    const { view, window, control } = harness();
    window.isFullscreen.mockResolvedValue(false);
    window.setFullscreen.mockResolvedValue(undefined);
    await control.toggle();
    expect(window.setFullscreen).toHaveBeenCalledWith(true);
    expect(view).toEqual({ fullscreen: true, failed: false });
  });

  it("shows a failure until the next switch", async () => {
    const { view, window, control } = harness();
    window.isFullscreen.mockResolvedValue(false);
    window.setFullscreen.mockRejectedValueOnce("not allowed").mockResolvedValue(undefined);
    await control.toggle();
    expect(view).toEqual({ fullscreen: false, failed: true });
    await control.toggle();
    expect(view).toEqual({ fullscreen: true, failed: false });
  });

  it("ignores a switch asked for while one runs", async () => {
    const { window, control } = harness();
    const current = deferred<boolean>();
    window.isFullscreen.mockReturnValue(current.promise);
    window.setFullscreen.mockResolvedValue(undefined);
    void control.toggle();
    void control.toggle();
    current.resolve(false);
    await settle();
    expect(window.setFullscreen).toHaveBeenCalledTimes(1);
  });

  it("keeps only the latest read", async () => {
    const { view, window, control } = harness();
    const older = deferred<boolean>();
    const newer = deferred<boolean>();
    window.isFullscreen.mockReturnValueOnce(older.promise).mockReturnValueOnce(newer.promise);
    void control.read();
    void control.read();
    newer.resolve(true);
    await settle();
    older.resolve(false);
    await settle();
    expect(view.fullscreen).toBe(true);
  });

  it("ignores reads that answer during a switch", async () => {
    const { view, window, control } = harness();
    const read = deferred<boolean>();
    const switched = deferred<void>();
    window.isFullscreen.mockReturnValueOnce(read.promise).mockResolvedValueOnce(false);
    window.setFullscreen.mockReturnValue(switched.promise);
    void control.read();
    void control.toggle();
    read.resolve(false);
    await settle();
    switched.resolve();
    await settle();
    expect(view.fullscreen).toBe(true);
  });

  it("keeps the state when a read fails", async () => {
    const { view, window, control } = harness();
    window.isFullscreen.mockRejectedValue("window is gone");
    await control.read();
    expect(view).toEqual({ fullscreen: false, failed: false });
  });
});
