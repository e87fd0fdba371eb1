import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTabStore } from "../stores/tabStore";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { host } from "../test/fixtures";
import { keyDown, mount, unmountAll } from "../test/render";
import { leavesOf } from "../models/paneTree";
import { useWorkspaceShortcuts, workspaceHandlesKey, type ShortcutHandlers } from "./useWorkspaceShortcuts";

function Shortcuts(props: ShortcutHandlers) {
  useWorkspaceShortcuts(props);
  return null;
}

let shell: FakeShell;
let now = 10_000;
beforeEach(() => {
  shell = installFakeShell();
  useTabStore.setState({ tabs: [], dockedFileTabs: [], activeTabId: null, broadcastEnabled: false });
  vi.spyOn(Date, "now").mockImplementation(() => (now += 1000));
});
afterEach(() => {
  unmountAll();
  shell.remove();
});

const active = () => useTabStore.getState().tabs.find((tab) => tab.id === useTabStore.getState().activeTabId);
const ctrlShift = { ctrlKey: true, shiftKey: true };

describe("workspace shortcuts", () => {
  it("opens a local shell, splits and closes the active pane, then the tab", () => {
    mount(<Shortcuts />);
    expect(keyDown(window, "T", ctrlShift).defaultPrevented).toBe(true);
    expect(active()).toMatchObject({ kind: "local" });
    keyDown(window, "D", ctrlShift);
    keyDown(window, "d", { ctrlKey: true, altKey: true });
    expect(leavesOf(active()!.splitTree)).toHaveLength(3);
    keyDown(window, "W", ctrlShift);
    keyDown(window, "W", ctrlShift);
    expect(leavesOf(active()!.splitTree)).toHaveLength(1);
    keyDown(window, "W", ctrlShift);
    expect(useTabStore.getState().tabs).toEqual([]);
  });

  it("closes a files-view tab as a whole and toggles broadcast", () => {
    mount(<Shortcuts />);
    act(() => useTabStore.getState().openHostTab(host(), "files"));
    keyDown(window, "D", ctrlShift);
    expect(leavesOf(active()!.splitTree)).toHaveLength(1);
    keyDown(window, "I", ctrlShift);
    expect(useTabStore.getState().broadcastEnabled).toBe(true);
    keyDown(window, "W", ctrlShift);
    expect(useTabStore.getState().tabs).toEqual([]);
  });

  it("does nothing while blocked, and leaves keys without a handler to the terminal", () => {
    const openSettings = vi.fn();
    const view = mount(<Shortcuts blocked />);
    const event = keyDown(window, "T", ctrlShift);
    expect(event.defaultPrevented).toBe(false);
    expect(useTabStore.getState().tabs).toEqual([]);

    const ctrlJ = new KeyboardEvent("keydown", { key: "j", ctrlKey: true });
    view.rerender(<Shortcuts openSettings={openSettings} />);
    expect(keyDown(window, "j", { ctrlKey: true }).defaultPrevented).toBe(false);
    expect(workspaceHandlesKey(ctrlJ)).toBe(false);
    expect(workspaceHandlesKey(new KeyboardEvent("keydown", { key: "T", ctrlKey: true, shiftKey: true }))).toBe(true);
    keyDown(window, ",", { ctrlKey: true });
    expect(openSettings).toHaveBeenCalledTimes(1);
  });
});
