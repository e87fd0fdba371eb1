import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { registerPaneInput } from "../terminal/paneRegistries";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { click, flush, mount, unmountAll } from "../test/render";
import QuickCommandsBar from "./QuickCommandsBar";
import { QUICK_COMMANDS_STORAGE_KEY } from "./quickCommands";

let shell: FakeShell;
const removals: (() => void)[] = [];

/** Two local panes in one tab, both with sessions; the first is active. */
function twoPanes() {
  act(() => {
    useTabStore.getState().openLocalTab();
  });
  const state = useTabStore.getState();
  const tab = state.tabs[0]!;
  const first = tab.activePaneId!;
  act(() => useTabStore.getState().splitPane(tab.id, first, "horizontal"));
  const leaves = (node: unknown): { paneId: string }[] => {
    const n = node as { kind: string; paneId: string; first: unknown; second: unknown };
    return n.kind === "leaf" ? [n] : [...leaves(n.first), ...leaves(n.second)];
  };
  const ids = leaves(useTabStore.getState().tabs[0]!.splitTree).map((leaf) => leaf.paneId);
  act(() => {
    useTabStore.getState().setPaneSessionId(ids[0]!, "s1");
    useTabStore.getState().setPaneSessionId(ids[1]!, "s2");
    useTabStore.getState().setActivePane(tab.id, ids[0]!);
  });
  return ids;
}

let now = 10_000;

beforeEach(() => {
  // Opening a tab is debounced by time: every test opens its own at a later moment.
  vi.spyOn(Date, "now").mockImplementation(() => (now += 1000));
  shell = installFakeShell(() => JSON.stringify({ ok: 2 }));
  useLocaleThemeStore.getState().setLocale("en");
  useTabStore.setState({ tabs: [], dockedFileTabs: [], activeTabId: null, broadcastEnabled: false, broadcastScope: "all-tabs" });
  localStorage.setItem(
    QUICK_COMMANDS_STORAGE_KEY,
    JSON.stringify([
      { id: "1", name: "load", command: "uptime" },
      { id: "2", name: "wipe", command: "rm -rf /tmp/x" },
    ]),
  );
});
afterEach(() => {
  vi.restoreAllMocks();
  unmountAll();
  shell.remove();
  while (removals.length) removals.pop()!();
  localStorage.removeItem(QUICK_COMMANDS_STORAGE_KEY);
});

const button = (name: string) => document.querySelector<HTMLButtonElement>(`[data-testid="quick-command"][data-command-name="${name}"]`)!;

describe("QuickCommandsBar", () => {
  it("runs a safe command in the active pane, and inserts it without Enter on Shift-click", async () => {
    const [first] = twoPanes();
    const handler = vi.fn(async () => true);
    removals.push(registerPaneInput(first!, handler));
    const view = mount(<QuickCommandsBar />);
    click(button("load"));
    await flush();
    expect(handler).toHaveBeenLastCalledWith("s1", "uptime", true, false);
    expect(view.get("quick-status").textContent).toBe("Sent to the selected pane.");
    act(() => {
      button("load").dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey: true }));
    });
    await flush();
    expect(handler).toHaveBeenLastCalledWith("s1", "uptime", false, false);
    expect(view.get("quick-status").textContent).toBe("Inserted at the prompt. Press Enter to run.");
  });

  it("keeps the last status, in the language shown now, until the next action clears it", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const [first] = twoPanes();
      let answer: () => Promise<boolean> = async () => true;
      removals.push(registerPaneInput(first!, () => answer()));
      const view = mount(<QuickCommandsBar />);
      click(button("load"));
      await flush();
      act(() => useLocaleThemeStore.getState().setLocale("zh"));
      expect(view.get("quick-status").textContent).toBe("已发送到所选窗格。");
      act(() => void vi.advanceTimersByTime(10 * 60 * 1000));
      expect(view.get("quick-status").textContent).toBe("已发送到所选窗格。");
      expect(view.get("quick-status").getAttribute("role")).toBe("status");

      answer = async () => {
        throw new Error("pane gone");
      };
      click(button("load"));
      await flush();
      act(() => void vi.advanceTimersByTime(10 * 60 * 1000));
      expect(view.get("quick-status").textContent).toBe("无法发送到所选窗格。");
      expect(view.get("quick-status").getAttribute("role")).toBe("alert");

      click(view.get("quick-manage"));
      expect(view.byTestId("quick-status")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("with broadcast on, a run goes to every target session at once", async () => {
    twoPanes();
    act(() => useTabStore.getState().setBroadcastEnabled(true));
    const view = mount(<QuickCommandsBar />);
    click(button("load"));
    await flush();
    const sent = shell.calls.filter((call) => call.cmd === "broadcast_write_sessions");
    expect(sent).toHaveLength(1);
    expect(sent[0]!.args.sessionIds).toEqual(["s1", "s2"]);
    expect(new TextDecoder().decode(Uint8Array.from(sent[0]!.args.data as number[]))).toBe("uptime\r");
    expect(view.get("quick-status").textContent).toBe("Sent to the selected pane. (2)");
  });

  it("reviews a dangerous command and runs it only after the tick, in the reviewed pane only", async () => {
    const [first] = twoPanes();
    const handler = vi.fn(async () => true);
    removals.push(registerPaneInput(first!, handler));
    const view = mount(<QuickCommandsBar />);
    click(button("wipe"));
    await flush();
    expect(handler).not.toHaveBeenCalled();
    expect(view.get("quick-review-command").textContent).toBe("rm -rf /tmp/x");
    expect(view.get<HTMLButtonElement>("quick-review-run").disabled).toBe(true);
    click(view.get("quick-review-confirm"));
    click(view.get("quick-review-run"));
    await flush();
    expect(handler).toHaveBeenCalledWith("s1", "rm -rf /tmp/x", true, false);
    expect(view.byTestId("quick-review")).toBeNull();

    // A review whose pane changed sends nothing.
    click(button("wipe"));
    act(() => useTabStore.getState().setPaneSessionId(first!, "s9"));
    click(view.get("quick-review-insert"));
    await flush();
    expect(handler).toHaveBeenCalledTimes(1);
    expect(view.get("quick-status").textContent).toBe("The target pane or session changed. Select the command again.");
  });

  it("refuses an invalid command in the manager and reports a storage failure", async () => {
    twoPanes();
    const view = mount(<QuickCommandsBar />);
    click(view.get("quick-manage"));
    const set = (id: string, value: string) =>
      act(() => {
        const field = view.get<HTMLInputElement | HTMLTextAreaElement>(id);
        const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(field, value);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    // The field holds 40 characters at most; a command of blanks alone gets past it and is refused.
    set("quick-form-name", "blank");
    set("quick-form-command", "   ");
    const submit = () =>
      act(() => {
        view.get("quick-form-submit").closest("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
      });
    submit();
    expect(view.get("quick-form-error").textContent).toBe(
      "Enter a name and one line of command text without control characters.",
    );
    set("quick-form-command", "ls");
    const setItem = vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    submit();
    setItem.mockRestore();
    expect(view.get("quick-form-error").textContent).toBe("Could not save commands on this device.");
    expect(document.querySelectorAll('[data-testid="quick-command"]')).toHaveLength(2);
  });
});
