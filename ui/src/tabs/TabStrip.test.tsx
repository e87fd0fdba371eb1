import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useHostLibrary } from "../stores/hostLibrary";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { host } from "../test/fixtures";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { click, flush, keyDown, mount, unmountAll } from "../test/render";
import { useDockStore } from "./dockStore";
import { leavesOf } from "../models/paneTree";
import { TabStrip } from "./TabStrip";
import { usePaneStatusStore } from "../stores/paneStatus";

const WEB = host({ id: "h-web", label: "web" });
const DB = host({ id: "h-db", label: "db" });

let shell: FakeShell;
let now = 10_000;
const realElementFromPoint = document.elementFromPoint;
beforeEach(() => {
  shell = installFakeShell();
  useLocaleThemeStore.getState().setLocale("en");
  useTabStore.setState({ tabs: [], dockedFileTabs: [], activeTabId: null, broadcastEnabled: false, composeBarOpen: false });
  useHostLibrary.setState({ hosts: [WEB, DB], folders: [], loading: false });
  useDockStore.getState().clear();
  vi.spyOn(Date, "now").mockImplementation(() => (now += 1000));
});
afterEach(() => {
  unmountAll();
  shell.remove();
  document.elementFromPoint = realElementFromPoint;
});

function open(entry = WEB, view: "terminal" | "split" | "files" = "terminal", connected = true) {
  act(() => useTabStore.getState().openHostTab(entry, view));
  const state = useTabStore.getState();
  const tab = state.tabs.find((candidate) => candidate.id === state.activeTabId)!;
  if (connected) {
    act(() => {
      for (const pane of leavesOf(tab.splitTree)) useTabStore.getState().setPaneSessionId(pane.paneId, `s-${pane.paneId}`);
    });
  }
  return tab;
}

const entries = () => [...document.querySelectorAll<HTMLElement>('[data-testid="tab"]')];
const entryOf = (tabId: string) => document.querySelector<HTMLElement>(`[data-tab-entry-id="${tabId}"]`)!;
const active = () => useTabStore.getState().activeTabId;

function pointer(type: string, target: EventTarget, x: number, y: number, buttons = 1) {
  act(() => {
    target.dispatchEvent(
      new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 7, isPrimary: true, button: 0, buttons, clientX: x, clientY: y, pointerType: "mouse" }),
    );
  });
}

function rightClick(target: Element) {
  act(() => {
    target.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 20, clientY: 20 }));
  });
}

describe("TabStrip", () => {
  it("is absent without tabs and lists the tabs with their titles", () => {
    const view = mount(<TabStrip />);
    expect(view.byTestId("tab-strip")).toBeNull();
    open(WEB);
    open(DB, "terminal", false);
    expect(entries().map((entry) => entry.textContent)).toEqual(["web", "db"]);
    expect(entries().map((entry) => entry.getAttribute("aria-selected"))).toEqual(["false", "true"]);
    // A dockable tab's tooltip explains docking.
    expect(entries()[0]!.title).toBe("web · Drag into another SSH terminal to split. Hold Alt+Shift and press an arrow to dock into the active tab.");
    expect(entries()[1]!.title).toBe("db");
  });

  it("shows on each tab's dot the state of its panes, the worst one first", () => {
    usePaneStatusStore.setState({ states: {} });
    const web = open(WEB);
    const db = open(DB);
    mount(<TabStrip onQuickConnect={() => {}} onOpenPortForwarding={() => {}} />);
    const dot = (tabId: string) => entryOf(tabId).querySelector('[data-testid="tab-dot"]')!.getAttribute("data-state");
    const [webPane] = leavesOf(web.splitTree);
    const [dbPane] = leavesOf(db.splitTree);
    expect(dot(web.id)).toBeNull();
    act(() => {
      usePaneStatusStore.getState().set(webPane!.paneId, "connected");
      usePaneStatusStore.getState().set(dbPane!.paneId, "connected");
    });
    expect([dot(web.id), dot(db.id)]).toEqual(["connected", "connected"]);
    act(() => usePaneStatusStore.getState().set(dbPane!.paneId, "error"));
    expect([dot(web.id), dot(db.id)]).toEqual(["connected", "error"]);
    act(() => usePaneStatusStore.getState().set(dbPane!.paneId, "connecting"));
    expect(dot(db.id)).toBe("connecting");
  });

  it("activates a tab on click and closes it with its close button", () => {
    mount(<TabStrip />);
    const web = open(WEB);
    const db = open(DB);
    click(entryOf(web.id));
    expect(active()).toBe(web.id);
    const close = entryOf(web.id).querySelector<HTMLElement>('[data-testid="tab-close"]')!;
    expect(close.getAttribute("aria-label")).toBe("Close Tab web");
    click(close);
    expect(useTabStore.getState().tabs.map((tab) => tab.id)).toEqual([db.id]);
    expect(active()).toBe(db.id);
    expect(shell.calls.map((call) => call.cmd)).toContain("close_session");
  });

  it("opens a local shell from its button", () => {
    const view = mount(<TabStrip />);
    open(WEB);
    expect(view.get("tab-strip-new-local").title).toBe("Local Terminal (Ctrl+Shift+T)");
    click(view.get("tab-strip-new-local"));
    expect(useTabStore.getState().tabs.map((tab) => tab.kind)).toEqual(["ssh", "local"]);
  });

  it("toggles sync input, closing the compose bar when it turns off", () => {
    const view = mount(<TabStrip />);
    open(WEB);
    const sync = () => view.get("tab-strip-sync");
    expect(sync().textContent).toBe("Sync Input");
    expect(sync().title).toBe("Send input to multiple connected panes");
    click(sync());
    expect(useTabStore.getState()).toMatchObject({ broadcastEnabled: true, composeBarOpen: true });
    expect(sync().textContent).toBe("Sync Input On");
    expect(sync().title).toBe("Stop synchronized input");
    click(sync());
    expect(useTabStore.getState()).toMatchObject({ broadcastEnabled: false, composeBarOpen: false });
  });

  it("switches an SSH tab's view, and hides the sync button in files view", () => {
    const view = mount(<TabStrip />);
    const tab = open(WEB, "terminal");
    expect(view.get("view-switch-terminal").getAttribute("aria-pressed")).toBe("true");
    click(view.get("view-switch-files"));
    expect(useTabStore.getState().tabs[0]).toMatchObject({ id: tab.id, viewMode: "files", terminalOpened: true });
    expect(view.byTestId("tab-strip-sync")).toBeNull();
  });

  it("offers the tab menu and closes tabs to the right", () => {
    const view = mount(<TabStrip />);
    const web = open(WEB);
    open(DB);
    open(WEB, "split");
    rightClick(entryOf(web.id));
    const menu = view.get("tab-menu");
    expect([...menu.querySelectorAll('[role="menuitem"]')].map((item) => item.textContent)).toEqual([
      "Duplicate Session",
      "Split Right",
      "Split Down",
      "Terminal",
      "Terminal and files",
      "Files",
      "Port Forwarding / SOCKS5",
      "Close Tab",
      "Close Other Tabs",
      "Close Tabs to the Right",
      "Close All Tabs",
      "Local TerminalCtrl+Shift+T",
      "Quick Connect",
    ]);
    expect(view.get<HTMLButtonElement>("menu-item-view-terminal").disabled).toBe(true);
    expect(view.get<HTMLButtonElement>("menu-item-quick-connect").disabled).toBe(true);
    click(view.get("menu-item-close-right"));
    expect(useTabStore.getState().tabs.map((tab) => tab.id)).toEqual([web.id]);
  });

  it("duplicates a saved host's tab in its current view", () => {
    const view = mount(<TabStrip />);
    const web = open(WEB, "split");
    rightClick(entryOf(web.id));
    click(view.get("menu-item-duplicate"));
    expect(useTabStore.getState().tabs.map((tab) => [tab.hostId, tab.viewMode])).toEqual([
      ["h-web", "split"],
      ["h-web", "split"],
    ]);
  });

  it("offers new terminal, Quick Connect and Close All on the empty strip", () => {
    const onQuickConnect = vi.fn();
    const view = mount(<TabStrip onQuickConnect={onQuickConnect} />);
    open(WEB);
    open(DB);
    rightClick(view.get("tab-strip"));
    click(view.get("menu-item-quick-connect"));
    expect(onQuickConnect).toHaveBeenCalled();
    rightClick(view.get("tab-strip"));
    expect(view.get("menu-item-close-all").className).toContain("danger");
    click(view.get("menu-item-close-all"));
    expect(useTabStore.getState().tabs).toEqual([]);
  });

  it("docks a focused tab into the active tab with Alt+Shift and an arrow", () => {
    mount(<TabStrip />);
    const web = open(WEB);
    const db = open(DB);
    const event = keyDown(entryOf(web.id), "ArrowDown", { altKey: true, shiftKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect(useTabStore.getState().tabs.map((tab) => tab.id)).toEqual([db.id]);
    const tree = useTabStore.getState().tabs[0]!.splitTree!;
    expect(tree.kind === "split" && tree.direction).toBe("vertical");
  });

  it("lets the key through when docking is refused", () => {
    mount(<TabStrip />);
    const web = open(WEB);
    const event = keyDown(entryOf(web.id), "ArrowLeft", { altKey: true, shiftKey: true });
    expect(event.defaultPrevented).toBe(false);
    expect(useTabStore.getState().tabs).toHaveLength(1);
  });
});

describe("dragging a tab", () => {
  it("treats a 5-pixel move as a click that activates the tab", () => {
    mount(<TabStrip />);
    const web = open(WEB);
    open(DB);
    const entry = entryOf(web.id);
    pointer("pointerdown", entry, 10, 10);
    pointer("pointermove", entry, 15, 10);
    pointer("pointerup", entry, 15, 10);
    click(entry);
    expect(active()).toBe(web.id);
    expect(useTabStore.getState().tabs).toHaveLength(2);
  });

  it("previews the tab under the pointer, returns to the original tab when dropped nowhere", async () => {
    mount(<TabStrip />);
    const web = open(WEB);
    const db = open(DB);
    open(host({ id: "h-c", label: "cache" }));
    const original = active();
    const elementFromPoint = vi.fn<(x: number, y: number) => Element | null>(() => entryOf(db.id));
    document.elementFromPoint = elementFromPoint;
    pointer("pointerdown", entryOf(web.id), 10, 10);
    pointer("pointermove", entryOf(web.id), 40, 10);
    expect(active()).toBe(db.id);
    expect(entryOf(db.id).getAttribute("data-drop-target")).toBe("true");
    elementFromPoint.mockReturnValue(document.body);
    pointer("pointerup", document.body, 400, 400);
    expect(active()).toBe(original);
    // The release does not count as a click on the dragged tab.
    click(entryOf(web.id));
    expect(active()).toBe(original);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    click(entryOf(web.id));
    expect(active()).toBe(web.id);
  });

  it("docks on release over another tab's entry", () => {
    mount(<TabStrip />);
    const web = open(WEB);
    const db = open(DB);
    document.elementFromPoint = () => entryOf(db.id);
    pointer("pointerdown", entryOf(web.id), 10, 10);
    pointer("pointermove", entryOf(web.id), 40, 10);
    pointer("pointerup", entryOf(db.id), 40, 10);
    expect(useTabStore.getState().tabs.map((tab) => tab.id)).toEqual([db.id]);
    expect(useDockStore.getState().sourceTabId).toBeNull();
  });

  it("cancels on Escape without docking", async () => {
    mount(<TabStrip />);
    const web = open(WEB);
    const db = open(DB);
    document.elementFromPoint = () => entryOf(db.id);
    pointer("pointerdown", entryOf(web.id), 10, 10);
    pointer("pointermove", entryOf(web.id), 40, 10);
    keyDown(window, "Escape");
    pointer("pointerup", entryOf(db.id), 40, 10);
    await flush();
    expect(useTabStore.getState().tabs).toHaveLength(2);
    expect(useDockStore.getState().sourceTabId).toBeNull();
    expect(active()).toBe(db.id);
  });
});
