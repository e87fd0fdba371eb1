import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DESKTOP_LAUNCH_EVENT } from "../bridge";
import { useHostLibrary } from "../stores/hostLibrary";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { SIDEBAR_RATIO_KEY, useWorkspaceAppearanceStore } from "../stores/workspaceAppearanceStore";
import { stubSystemAppearance } from "../test/environment";
import { deliver, eventRecord, installFakeShell, type FakeShell, type SentCall } from "../test/fakeShell";
import { host } from "../test/fixtures";
import { click, flush, keyDown, mount, pointerDown, unmountAll } from "../test/render";
import { AppRoot } from "./AppRoot";
import { WINDOW_DRAG_THRESHOLD } from "../components/windowChrome";

// Panes stay empty here: the terminal chunk needs a real terminal, and the root's behaviour does not.
vi.mock("../terminal/TerminalView", () => ({ default: () => null }));

const WEB = host({ id: "11111111-1111-4111-8111-111111111111", label: "web-01", proxyJump: "ops@bastion:2200" });
const FTP = host({ id: "22222222-2222-4222-8222-222222222222", label: "files", protocol: "ftp" });

let shell: FakeShell;
let launches: string[][];
let fullscreen: boolean;
let fullscreenFails: boolean;

function respond(call: SentCall): unknown {
  switch (call.cmd) {
    case "list_hosts":
      return { ok: [WEB, FTP] };
    case "list_folders":
      return { ok: [] };
    case "take_desktop_launches":
      return { ok: launches.shift() ?? [] };
    case "plugin:window|is_fullscreen":
      return { ok: fullscreen };
    case "plugin:window|set_fullscreen":
      if (fullscreenFails) return { err: "not allowed" };
      fullscreen = call.args.value as boolean;
      return { ok: null };
    default:
      return { ok: null };
  }
}

beforeEach(() => {
  localStorage.clear();
  launches = [];
  fullscreen = false;
  fullscreenFails = false;
  shell = installFakeShell((call) => JSON.stringify(respond(call)));
  stubSystemAppearance("dark");
  useLocaleThemeStore.getState().setLocale("en");
  useLocaleThemeStore.getState().setThemePreference("dark");
  useTabStore.setState({ tabs: [], activeTabId: null, terminalTheme: "tokyo-night" });
  useHostLibrary.setState({ hosts: [], folders: [], loading: true });
  useWorkspaceAppearanceStore.setState({ wallpaper: null, sidebarRatio: 0.185 });
});

afterEach(() => {
  unmountAll();
  shell.remove();
  localStorage.clear();
});

async function start() {
  const view = mount(<AppRoot />);
  await flush(20);
  return view;
}

const commands = () => shell.calls.map((call) => call.cmd);

describe("application root", () => {
  it("draws the chrome, the sidebar and the host overview, and loads the host library", async () => {
    const view = await start();
    for (const id of ["title-bar", "brand-button", "sidebar-toggle", "search-field", "language-switch", "settings-button", "more-button", "host-sidebar", "sidebar-resizer", "workspace-area", "host-overview"]) {
      expect(view.byTestId(id), id).not.toBeNull();
    }
    expect(view.get("brand-button").textContent).toBe("Ruvex");
    expect(view.get("brand-button").getAttribute("aria-current")).toBe("page");
    expect(commands()).toEqual(expect.arrayContaining(["list_hosts", "list_folders", "take_desktop_launches"]));
    expect(useHostLibrary.getState()).toMatchObject({ loading: false, hosts: [WEB, FTP] });
  });

  it("hides and shows the sidebar", async () => {
    const view = await start();
    const toggle = view.get("sidebar-toggle");
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    click(toggle);
    expect(view.byTestId("host-sidebar")).toBeNull();
    expect(view.byTestId("sidebar-resizer")).toBeNull();
    expect(toggle.getAttribute("title")).toBe("Show Sidebar");
    click(toggle);
    expect(view.byTestId("host-sidebar")).not.toBeNull();
  });

  it("switches every text of the chrome to Chinese", async () => {
    const view = await start();
    click(view.get("language-zh"));
    expect(view.get("more-button").textContent).toBe("更多");
    expect(view.get("search-field").textContent).toBe("搜索主机、标签页或操作");
    expect(document.documentElement.lang).toBe("zh");
  });
});

const QUICK_SSH = { protocol: "ssh", host: "10.0.0.5", port: 22, username: "ops", authType: "password" } as const;

describe("the assistant button", () => {
  it("reads AI and names its shortcut in plain brackets in both languages", async () => {
    const view = await start();
    const button = view.get("assistant-toggle");
    expect(button.textContent).toBe("AI");
    expect(button.title).toBe("AI Ops Assistant (Ctrl+Shift+J)");
    click(view.get("language-zh"));
    expect(view.get("assistant-toggle").title).toBe("AI 运维助手 (Ctrl+Shift+J)");
    click(button);
    expect(button.getAttribute("aria-pressed")).toBe("true");
  });
});

describe("Quick Connect", () => {
  function rightClick(target: Element) {
    act(() => void target.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 20, clientY: 20 })));
  }

  it.each([
    ["the More menu", (view: Awaited<ReturnType<typeof start>>) => click(view.get("more-button"))],
    ["the tab strip's menu", (view: Awaited<ReturnType<typeof start>>) => rightClick(view.get("tab-strip"))],
    ["a tab's menu", (view: Awaited<ReturnType<typeof start>>) => rightClick(view.get("tab"))],
  ])("opens the quick-connect editor from %s", async (_where, openMenu) => {
    const view = await start();
    act(() => useTabStore.getState().openQuickConnectTab(QUICK_SSH));
    openMenu(view);
    const entry = view.get("menu-item-quick-connect") as HTMLButtonElement;
    expect(entry.disabled).toBe(false);
    click(entry);
    expect(view.get("host-editor").textContent).toContain("Quick connect");
  });
});

describe("workspace shortcuts behind a dialog", () => {
  const newTab = () => keyDown(window, "T", { code: "KeyT", ctrlKey: true, shiftKey: true });
  const closeTab = () => keyDown(window, "W", { code: "KeyW", ctrlKey: true, shiftKey: true });

  it.each([
    ["the command tips", "menu-item-command-tips", "command-tips"],
    ["the session tools", "menu-item-metrics", "session-tools"],
    ["the pane layout dialog", "menu-item-layouts", "split-layouts"],
  ])("do nothing while %s are open", async (_name, entry, dialog) => {
    const view = await start();
    act(() => useTabStore.getState().openQuickConnectTab(QUICK_SSH));
    await flush();
    const before = useTabStore.getState().tabs.map((tab) => tab.id);
    click(view.get("more-button"));
    click(view.get(entry));
    for (let round = 0; round < 200 && view.byTestId(dialog) === null; round++) {
      await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
    }
    expect(view.byTestId(dialog), dialog).not.toBeNull();
    expect(newTab().defaultPrevented).toBe(false);
    expect(closeTab().defaultPrevented).toBe(false);
    expect(useTabStore.getState().tabs.map((tab) => tab.id)).toEqual(before);
  });
});

describe("the More menu", () => {
  it("opens a local terminal tab from its entry", async () => {
    const view = await start();
    click(view.get("more-button"));
    click(view.get("menu-item-local-terminal"));
    expect(useTabStore.getState().tabs.some((tab) => tab.kind === "local")).toBe(true);
  });

  it("focuses its first enabled entry, closes on Escape and hands focus back to the button", async () => {
    const view = await start();
    click(view.get("more-button"));
    expect(view.get("more-button").getAttribute("aria-expanded")).toBe("true");
    expect((document.activeElement as HTMLElement).dataset.testid).toBe("menu-item-quick-connect");
    keyDown(document.activeElement!, "Escape");
    expect(view.byTestId("more-menu")).toBeNull();
    expect(document.activeElement).toBe(view.get("more-button"));
  });

  it("closes on a press outside", async () => {
    const view = await start();
    click(view.get("more-button"));
    pointerDown(view.get("workspace-area"));
    expect(view.byTestId("more-menu")).toBeNull();
  });

  it("switches full screen from its entry and then offers to leave it", async () => {
    const view = await start();
    click(view.get("more-button"));
    click(view.get("menu-item-fullscreen"));
    await flush(20);
    expect(commands()).toContain("plugin:window|set_fullscreen");
    expect(shell.calls.find((call) => call.cmd === "plugin:window|set_fullscreen")!.args).toEqual({ value: true });
    expect(view.byTestId("more-menu")).toBeNull();
    click(view.get("more-button"));
    expect(view.get("menu-item-fullscreen").textContent).toContain("Exit full screen");
    expect(view.get("menu-item-fullscreen").textContent).toContain("F11");
  });
});

describe("full screen", () => {
  it("toggles on F11, ignores held-down repeats and takes the key", async () => {
    await start();
    const event = keyDown(window, "F11");
    await flush(20);
    expect(event.defaultPrevented).toBe(true);
    expect(fullscreen).toBe(true);
    keyDown(window, "F11", { repeat: true });
    await flush(20);
    expect(fullscreen).toBe(true);
    expect(shell.calls.filter((call) => call.cmd === "plugin:window|set_fullscreen")).toHaveLength(1);
  });

  it("leaves a key that something else already handled", async () => {
    await start();
    const event = new KeyboardEvent("keydown", { key: "F11", bubbles: true, cancelable: true });
    event.preventDefault();
    act(() => void window.dispatchEvent(event));
    await flush(20);
    expect(commands()).not.toContain("plugin:window|set_fullscreen");
  });

  it("shows a status line after a failed switch, until the next switch", async () => {
    const view = await start();
    fullscreenFails = true;
    keyDown(window, "F11");
    await flush(20);
    expect(view.get("fullscreen-failed").textContent).toBe("The window could not switch full screen.");
    fullscreenFails = false;
    keyDown(window, "F11");
    await flush(20);
    expect(view.byTestId("fullscreen-failed")).toBeNull();
  });
});

describe("launch links", () => {
  it("reviews a queued link to a saved SSH host and opens it in terminal view on Connect", async () => {
    launches = [[WEB.id]];
    const view = await start();
    const dialog = view.get("launch-review");
    expect(dialog.textContent).toContain("Review connection request");
    expect(view.get("launch-review-host").textContent).toContain("web-01");
    expect(view.get("launch-review-host").textContent).toContain("deploy@web.internal:22");
    expect(view.get("launch-review-route").textContent).toContain("ops@bastion:2200");
    expect(document.activeElement).toBe(view.get("launch-review-dismiss"));
    click(view.get("launch-review-connect"));
    expect(view.byTestId("launch-review")).toBeNull();
    const [tab] = useTabStore.getState().tabs;
    expect(tab).toMatchObject({ hostId: WEB.id, viewMode: "terminal" });
    expect(view.get("tab").textContent).toBe("web-01");
    expect(view.byTestId("host-overview")).toBeNull();
  });

  it("says an FTP host's link matches no SSH profile, with no Connect button", async () => {
    launches = [[FTP.id]];
    const view = await start();
    expect(view.get("launch-review-no-profile").textContent).toBe(
      "The link does not match a saved SSH profile on this device.",
    );
    expect(view.byTestId("launch-review-connect")).toBeNull();
  });

  it("drains again on each launch event and reviews the ids one after another", async () => {
    const view = await start();
    expect(view.byTestId("launch-review")).toBeNull();
    launches = [[WEB.id, "33333333-3333-4333-8333-333333333333"]];
    act(() => deliver([eventRecord(DESKTOP_LAUNCH_EVENT, null)]));
    await flush(20);
    expect(view.get("launch-review-host").textContent).toContain("web-01");
    keyDown(document.activeElement!, "Escape");
    expect(view.get("launch-review-no-profile")).not.toBeNull();
    click(view.get("launch-review-dismiss"));
    expect(view.byTestId("launch-review")).toBeNull();
  });

  it("waits while the settings are open and shows the review once they close", { timeout: 30000 }, async () => {
    await import("../settings/AppearanceSettings"); // the dialog's chunk, loaded ahead
    const view = await start();
    click(view.get("settings-button"));
    // The dialog is its own chunk: it appears once that has loaded.
    for (let i = 0; i < 400 && !view.byTestId("settings-dialog"); i++) {
      await act(() => new Promise<void>((resolve) => setTimeout(resolve, 25)));
    }
    expect(view.byTestId("settings-dialog")).not.toBeNull();
    launches = [[WEB.id]];
    act(() => deliver([eventRecord(DESKTOP_LAUNCH_EVENT, null)]));
    await flush(20);
    expect(view.byTestId("launch-review")).toBeNull();
    click(view.get("settings-close"));
    expect(view.byTestId("launch-review")).not.toBeNull();
  });

  it("knows a host saved after start-up at once, without a reload", async () => {
    const SAVED = host({ id: "44444444-4444-4444-8444-444444444444", label: "fresh" });
    const view = await start();
    shell.respond((call) => JSON.stringify(call.cmd === "save_host" ? { ok: SAVED } : respond(call)));
    await act(() => useHostLibrary.getState().saveHost({ label: "fresh" } as never).then(() => {}));
    launches = [[SAVED.id]];
    act(() => deliver([eventRecord(DESKTOP_LAUNCH_EVENT, null)]));
    await flush(20);
    expect(view.get("launch-review-host").textContent).toContain("fresh");
    expect(view.container.querySelector(`[data-testid="sidebar-host"][data-host-id="${SAVED.id}"]`)).not.toBeNull();
    expect(shell.calls.filter((call) => call.cmd === "list_hosts")).toHaveLength(1);
  });

  it("waits until the host library has loaded", async () => {
    launches = [[WEB.id]];
    shell.respond((call) => (call.cmd === "list_hosts" ? new Promise(() => {}) : JSON.stringify(respond(call))));
    const view = await start();
    expect(view.byTestId("launch-review")).toBeNull();
  });
});

describe("sidebar width", () => {
  it("changes with the keys and stores the new share of the row", async () => {
    const view = await start();
    const resizer = view.get("sidebar-resizer");
    const row = window.innerWidth;
    const initial = Number(resizer.getAttribute("aria-valuenow"));
    expect(resizer.getAttribute("aria-controls")).toBe("tarnwick-asset-sidebar");
    expect(resizer.getAttribute("aria-label")).toBe("Resize the asset sidebar");
    keyDown(resizer, "ArrowRight");
    expect(Number(resizer.getAttribute("aria-valuenow"))).toBe(initial + 12);
    expect(Number(localStorage.getItem(SIDEBAR_RATIO_KEY))).toBeCloseTo((initial + 12) / row);
    keyDown(resizer, "ArrowRight", { shiftKey: true });
    expect(Number(resizer.getAttribute("aria-valuenow"))).toBe(initial + 52);
    keyDown(resizer, "Home");
    expect(resizer.getAttribute("aria-valuenow")).toBe("220");
    keyDown(resizer, "End");
    expect(resizer.getAttribute("aria-valuenow")).toBe(resizer.getAttribute("aria-valuemax"));
    expect(view.get("host-sidebar").style.width).toBe(`${resizer.getAttribute("aria-valuemax")}px`);
  });
});

describe("wallpaper", () => {
  it("shows the image behind the workspace with the shade of its strength", async () => {
    const view = await start();
    expect(view.get("workspace-area").dataset.wallpaper).toBeUndefined();
    act(() => useWorkspaceAppearanceStore.getState().setWallpaper("data:image/jpeg;base64,/9j/4AAQ"));
    act(() => useWorkspaceAppearanceStore.getState().setWallpaperStrength(30));
    const area = view.get("workspace-area");
    expect(area.dataset.wallpaper).toBe("true");
    expect(area.style.backgroundImage).toContain("data:image/jpeg;base64,/9j/4AAQ");
    expect(Number(area.style.getPropertyValue("--kx-wallpaper-shade"))).toBeCloseTo(0.7);
  });
});

describe("page-wide behaviour", () => {
  it.each([
    ["a plain element", "div", true],
    ["a text field", "input", false],
    ["a text area", "textarea", false],
  ])("suppresses the webview's context menu on %s: %s", async (_, tag, suppressed) => {
    await start();
    const element = document.createElement(tag);
    document.body.appendChild(element);
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    element.dispatchEvent(event);
    element.remove();
    expect(event.defaultPrevented).toBe(suppressed);
  });

  it("keeps the context menu inside a terminal pane", async () => {
    await start();
    const pane = document.createElement("div");
    pane.className = "xterm";
    const inner = document.createElement("span");
    pane.appendChild(inner);
    document.body.appendChild(pane);
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    inner.dispatchEvent(event);
    pane.remove();
    expect(event.defaultPrevented).toBe(false);
  });

  it("turns light with the system when the theme follows it, and the terminal palette follows", async () => {
    const system = stubSystemAppearance("dark");
    useLocaleThemeStore.getState().setThemePreference("system");
    useTabStore.getState().setTerminalTheme("dracula");
    await start();
    act(() => system.set("light"));
    expect(useLocaleThemeStore.getState().resolvedTheme).toBe("light");
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(useTabStore.getState().terminalTheme).toBe("bluecove-light");
  });

  it("has the shell draw native widgets in the theme shown, from the start and on every change", async () => {
    const system = stubSystemAppearance("dark");
    const themes = () => shell.calls.filter((call) => call.cmd === "plugin:window|set_theme").map((call) => call.args.theme);
    await start();
    expect(themes()).toEqual(["dark"]);
    act(() => useLocaleThemeStore.getState().setThemePreference("light"));
    act(() => useLocaleThemeStore.getState().setThemePreference("system"));
    act(() => system.set("light"));
    act(() => system.set("dark"));
    expect(themes()).toEqual(["dark", "light", "dark", "light", "dark"]);
  });

  it("keeps the palette when the system changes but the theme is fixed", async () => {
    const system = stubSystemAppearance("dark");
    useTabStore.getState().setTerminalTheme("dracula");
    await start();
    act(() => system.set("light"));
    expect(useLocaleThemeStore.getState().resolvedTheme).toBe("dark");
    expect(useTabStore.getState().terminalTheme).toBe("dracula");
  });
});

describe("window dragging", () => {
  function press(target: Element, detail: number) {
    act(() => void target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail })));
  }

  function pointer(type: "mousemove" | "mouseup", x: number, buttons: number) {
    act(() => void window.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: 10, buttons })));
  }
  const windowCommands = () =>
    commands().filter((cmd) => ["plugin:window|start_dragging", "plugin:window|toggle_maximize"].includes(cmd));

  it("starts a window move only once the held pointer has passed the threshold", async () => {
    const view = await start();
    act(() => void view.get("title-bar").dispatchEvent(
      new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1, clientX: 100, clientY: 10 }),
    ));
    pointer("mousemove", 100 + WINDOW_DRAG_THRESHOLD - 1, 1);
    await flush();
    expect(windowCommands()).toEqual([]);
    pointer("mousemove", 100 + WINDOW_DRAG_THRESHOLD, 1);
    pointer("mousemove", 140, 1);
    await flush();
    expect(windowCommands()).toEqual(["plugin:window|start_dragging"]);
  });

  it.each([
    ["a click", () => pointer("mouseup", 100, 0)],
    ["a move after the button was released elsewhere", () => pointer("mousemove", 100, 0)],
  ])("does not move the window after %s", async (_name, release) => {
    const view = await start();
    act(() => void view.get("title-bar").dispatchEvent(
      new MouseEvent("mousedown", { bubbles: true, button: 0, detail: 1, clientX: 100, clientY: 10 }),
    ));
    release();
    pointer("mousemove", 300, 1);
    await flush();
    expect(windowCommands()).toEqual([]);
  });

  it("maximises on the second press of a double click without moving the window", async () => {
    const view = await start();
    press(view.get("title-bar"), 1);
    pointer("mouseup", 0, 0);
    press(view.get("title-bar"), 2);
    pointer("mousemove", 300, 1);
    await flush();
    expect(windowCommands()).toEqual(["plugin:window|toggle_maximize"]);
  });

  it("does not drag from a button", async () => {
    const view = await start();
    vi.spyOn(console, "error").mockImplementation(() => {});
    press(view.get("settings-button"), 1);
    await flush();
    expect(commands()).not.toContain("plugin:window|start_dragging");
  });
});
