import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { usePreferenceStore } from "../stores/preferenceStore";
import { useTabStore } from "../stores/tabStore";
import { useWorkspaceAppearanceStore } from "../stores/workspaceAppearanceStore";
import { leavesOf } from "../models/paneTree";
import { channelRecord, deliver, installFakeShell, type FakeShell, type SentCall } from "../test/fakeShell";
import { host } from "../test/fixtures";
import { click, flush, mount, unmountAll } from "../test/render";
import { getPaneInput, getPaneTextProvider } from "./paneRegistries";
import TerminalView from "./TerminalView";

// xterm.js cannot draw in this environment; a stand-in records what the pane does with it.
const fakes = vi.hoisted(() => ({
  terminals: [] as {
    options: Record<string, unknown>;
    written: string[];
    disposed: boolean;
    addons: unknown[];
    textarea: HTMLTextAreaElement;
    unicode: { activeVersion: string };
    emitData(text: string): void;
    pasted: string[];
  }[],
  links: [] as ((event: MouseEvent, uri: string) => void)[],
  webgl: [] as { disposed: boolean; loseContext(): void }[],
}));

vi.mock("@xterm/xterm", () => {
  class Emitter<T> {
    listeners: ((value: T) => void)[] = [];
    event = (listener: (value: T) => void) => {
      this.listeners.push(listener);
      return { dispose: () => (this.listeners = this.listeners.filter((entry) => entry !== listener)) };
    };
    fire(value: T) {
      for (const listener of this.listeners) listener(value);
    }
  }
  class Terminal {
    private current: Record<string, unknown>;
    // Like xterm.js, assigning options sets the given ones and keeps the rest.
    get options(): Record<string, unknown> {
      return this.current;
    }
    set options(change: Record<string, unknown>) {
      this.current = { ...this.current, ...change };
    }
    cols = 80;
    rows = 24;
    modes = { bracketedPasteMode: false };
    written: string[] = [];
    disposed = false;
    textarea = document.createElement("textarea");
    unicode = { activeVersion: "6" };
    addons: unknown[] = [];
    private bufferChanged = new Emitter<void>();
    private lines = {
      type: "normal",
      length: 2,
      viewportY: 0,
      baseY: 0,
      cursorY: 1,
      getLine: (i: number) => ({ isWrapped: false, translateToString: () => ["first  ", "second"][i] ?? "" }),
    };
    buffer = { active: this.lines, normal: this.lines, onBufferChange: this.bufferChanged.event };
    selection = "";
    pasted: string[] = [];
    private data = new Emitter<string>();
    private scrolled = new Emitter<number>();
    private selected = new Emitter<void>();
    private binary = new Emitter<string>();
    private resized = new Emitter<{ cols: number; rows: number }>();
    private parsed = new Emitter<void>();
    onData = this.data.event;
    onBinary = this.binary.event;
    onResize = this.resized.event;
    onWriteParsed = this.parsed.event;
    onScroll = this.scrolled.event;
    onSelectionChange = this.selected.event;
    registerMarker() {
      return undefined;
    }
    registerDecoration() {
      return undefined;
    }
    getSelection() {
      return this.selection;
    }
    hasSelection() {
      return this.selection !== "";
    }
    clearSelection() {
      this.selection = "";
    }
    // Like xterm.js: line breaks become CR, the text is typed as input.
    paste(text: string) {
      this.pasted.push(text);
      this.data.fire(text.replace(/\r?\n/g, "\r"));
    }
    constructor(options: Record<string, unknown>) {
      this.current = { ...options };
      fakes.terminals.push(this);
    }
    loadAddon(addon: { activate?: (terminal: unknown) => void }) {
      addon.activate?.(this);
      this.addons.push(addon);
    }
    open() {}
    attachCustomKeyEventHandler() {}
    write(data: string | Uint8Array) {
      this.written.push(typeof data === "string" ? data : new TextDecoder().decode(data));
    }
    focus() {}
    resize(cols: number, rows: number) {
      this.cols = cols;
      this.rows = rows;
      this.resized.fire({ cols, rows });
    }
    emitData(text: string) {
      this.data.fire(text);
    }
    dispose() {
      this.disposed = true;
    }
  }
  return { Terminal };
});
vi.mock("@xterm/addon-fit", () => ({
  FitAddon: class {
    activate() {}
    dispose() {}
    proposeDimensions() {
      return { cols: 120, rows: 40 };
    }
  },
}));
vi.mock("@xterm/addon-unicode11", () => ({
  Unicode11Addon: class {
    activate() {}
    dispose() {}
  },
}));
vi.mock("@xterm/addon-search", () => ({
  SearchAddon: class {
    activate() {}
    dispose() {}
    findNext() {
      return true;
    }
    findPrevious() {
      return true;
    }
    clearDecorations() {}
  },
}));
vi.mock("@xterm/addon-web-links", () => ({
  WebLinksAddon: class {
    constructor(handler: (event: MouseEvent, uri: string) => void) {
      fakes.links.push(handler);
    }
    activate() {}
    dispose() {}
  },
}));
vi.mock("@xterm/addon-webgl", () => ({
  WebglAddon: class {
    disposed = false;
    private lost: (() => void) | null = null;
    constructor() {
      fakes.webgl.push(this);
    }
    activate() {}
    onContextLoss(listener: () => void) {
      this.lost = listener;
      return { dispose() {} };
    }
    loseContext() {
      this.lost?.();
    }
    clearTextureAtlas() {}
    dispose() {
      this.disposed = true;
    }
  },
}));

type Responder = (call: SentCall) => unknown;
let shell: FakeShell;
let respond: Responder;
let now = 10_000;

beforeEach(() => {
  fakes.terminals.length = 0;
  fakes.links.length = 0;
  fakes.webgl.length = 0;
  respond = () => ({ ok: null });
  shell = installFakeShell((call) => JSON.stringify(respond(call)));
  useLocaleThemeStore.getState().setLocale("en");
  useTabStore.setState({ tabs: [], dockedFileTabs: [], activeTabId: null, broadcastEnabled: false });
  useWorkspaceAppearanceStore.setState({ wallpaper: null });
  usePreferenceStore.getState().update({ sshAutoReconnect: true });
  vi.spyOn(Date, "now").mockImplementation(() => (now += 1000));
});
afterEach(() => {
  unmountAll();
  shell.remove();
});

function openPane(kind: "local" | "ssh") {
  act(() => {
    if (kind === "local") useTabStore.getState().openLocalTab();
    else useTabStore.getState().openHostTab(host({ id: "h-web", label: "web" }), "terminal");
  });
  const state = useTabStore.getState();
  const tab = state.tabs.find((entry) => entry.id === state.activeTabId)!;
  return { tabId: tab.id, leaf: () => leavesOf(useTabStore.getState().tabs.find((entry) => entry.id === tab.id)?.splitTree)[0] };
}

async function render(kind: "local" | "ssh") {
  const pane = openPane(kind);
  const view = mount(<TerminalView tabId={pane.tabId} pane={pane.leaf()!} isActivePane hasMultiplePanes={false} isTabVisible />);
  await flush(20);
  return { view, pane, terminal: fakes.terminals[fakes.terminals.length - 1]! };
}

/** A paste event carrying `text`, as the browser fires it on the pane. */
function pasteInto(host: HTMLElement, text: string): Event {
  const event = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(event, "clipboardData", { value: { getData: () => text } });
  act(() => {
    host.dispatchEvent(event);
  });
  return event;
}

const calls = (cmd: string) => shell.calls.filter((call) => call.cmd === cmd);
const channelOf = (call: SentCall) => (call.args.onEvent as { __channel: number }).__channel;

describe("TerminalView", () => {
  it("opens a local shell, records the session on its leaf and writes keystrokes to it", async () => {
    respond = (call) => (call.cmd === "connect_local_shell" ? { ok: "s-local" } : { ok: null });
    const { pane, terminal } = await render("local");
    expect(calls("connect_local_shell")[0]!.args).toMatchObject({ cols: 80, rows: 24, cwd: null });
    expect(terminal.unicode.activeVersion).toBe("11"); // emoji are two cells wide, as the shell counts them
    expect(pane.leaf()!.sessionId).toBe("s-local");

    act(() => terminal.emitData("é"));
    await flush(20);
    expect(calls("write_session")[0]!.args).toEqual({ sessionId: "s-local", data: [0xc3, 0xa9] });
    expect(getPaneTextProvider(pane.leaf()!.paneId)?.()).toBe("first\nsecond");
    expect(getPaneInput(pane.leaf()!.paneId)).toBeTypeOf("function");
  });

  it("labels the terminal's input element in the interface language", async () => {
    const { terminal } = await render("local");
    expect(terminal.textarea.getAttribute("aria-label")).toBe("Terminal input");
    act(() => useLocaleThemeStore.getState().setLocale("zh"));
    expect(terminal.textarea.getAttribute("aria-label")).toBe("终端输入");
  });

  it("shows the shell path the backend reports, and closes the session and the terminal on unmount", async () => {
    respond = (call) => (call.cmd === "connect_local_shell" ? { ok: "s-local" } : { ok: null });
    const { view, pane, terminal } = await render("local");
    const channel = channelOf(calls("connect_local_shell")[0]!);
    act(() => deliver([channelRecord(channel, 0, { type: "status", state: "connected", message: "/bin/bash" })]));
    expect(view.get("pane-status").textContent).toBe("/bin/bash");
    expect(view.get("terminal-pane").getAttribute("data-state")).toBe("connected");
    const paneId = pane.leaf()!.paneId;
    view.unmount();
    await flush();
    expect(calls("close_session").map((call) => call.args)).toEqual([{ sessionId: "s-local" }]);
    expect(terminal.disposed).toBe(true);
    expect(getPaneInput(paneId)).toBeUndefined();
  });

  it("opens printed and embedded links only for http(s) on a modifier-click, through the backend", async () => {
    const { terminal } = await render("local");
    const activate = (terminal.options.linkHandler as { activate(event: MouseEvent, text: string): void; allowNonHttpProtocols: boolean });
    expect(activate.allowNonHttpProtocols).toBe(false);
    const clickWith = (ctrlKey: boolean) => new MouseEvent("click", { ctrlKey });
    fakes.links[0]!(clickWith(false), "https://example.com/plain");
    fakes.links[0]!(clickWith(true), "javascript:alert(1)");
    fakes.links[0]!(clickWith(true), "https://example.com/printed");
    activate.activate(clickWith(true), "http://example.com/osc8");
    activate.activate(clickWith(true), "file:///etc/shadow");
    await flush();
    expect(calls("plugin:opener|open_url").map((call) => call.args.url)).toEqual([
      "https://example.com/printed",
      "http://example.com/osc8",
    ]);
  });

  it("uses WebGL without a wallpaper and falls back to the DOM renderer when its context is lost", async () => {
    const { terminal } = await render("local");
    await flush(20);
    expect(fakes.webgl).toHaveLength(1);
    expect(terminal.addons).toContain(fakes.webgl[0]);
    fakes.webgl[0]!.loseContext();
    expect(fakes.webgl[0]!.disposed).toBe(true);
  });

  it("drops WebGL while a wallpaper is shown and lets the terminal show it through", async () => {
    const { terminal } = await render("local");
    await flush(20);
    act(() => useWorkspaceAppearanceStore.setState({ wallpaper: { dataUrl: "data:image/png;base64,AA==", strength: 26 } }));
    await flush(20);
    expect(fakes.webgl[0]!.disposed).toBe(true);
    expect(terminal.options.allowTransparency).toBe(true);
    expect((terminal.options.theme as { background: string }).background).toMatch(/^rgba\(/);
  });

  it("asks about an unknown host key, trusts it and connects again", async () => {
    const challenge = { status: "unknown", hostPort: "web.internal:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc", hop: 1, total: 1 };
    let attempts = 0;
    respond = (call) => {
      if (call.cmd !== "connect_ssh") return { ok: null };
      attempts += 1;
      return attempts === 1 ? { err: `HOST_KEY_CHALLENGE:${JSON.stringify(challenge)}` } : { ok: "s-ssh" };
    };
    const { view, pane } = await render("ssh");
    const dialog = view.get("host-key-dialog");
    expect(dialog.textContent).toContain("Verify SSH Server Fingerprint");
    expect(view.get("host-key-fingerprint").textContent).toBe("SHA256:abc");
    expect(view.get("host-key-hop").textContent).toBe("Hop 1 of 1");
    expect(view.byTestId("pane-reconnect")).toBeNull();
    click(view.get("host-key-trust"));
    await flush(20);
    expect(calls("trust_host_key")[0]!.args).toEqual({ hostPort: "web.internal:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc" });
    expect(calls("connect_ssh")).toHaveLength(2);
    expect(view.byTestId("host-key-dialog")).toBeNull();
    expect(pane.leaf()!.sessionId).toBe("s-ssh");
  });

  it("offers only Close for a changed host key", async () => {
    const challenge = { status: "mismatch", hostPort: "web.internal:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:new", expectedFingerprint: "SHA256:old" };
    respond = (call) => (call.cmd === "connect_ssh" ? { err: `HOST_KEY_CHALLENGE:${JSON.stringify(challenge)}` } : { ok: null });
    const { view } = await render("ssh");
    expect(view.get("host-key-dialog").textContent).toContain("WARNING: SSH Host Key Changed!");
    expect(view.get("host-key-expected").textContent).toBe("SHA256:old");
    expect(view.byTestId("host-key-trust")).toBeNull();
    click(view.get("host-key-close"));
    expect(view.byTestId("host-key-dialog")).toBeNull();
    expect(calls("trust_host_key")).toEqual([]);
    expect(view.get("pane-reconnect")).not.toBeNull();
  });

  it("shows the countdown after a retryable drop and cancels it", async () => {
    respond = (call) => (call.cmd === "connect_ssh" ? { ok: "s-ssh" } : { ok: null });
    const { view } = await render("ssh");
    const channel = channelOf(calls("connect_ssh")[0]!);
    vi.spyOn(Date, "now").mockReturnValue(50_000);
    act(() =>
      deliver([
        channelRecord(channel, 0, { type: "status", state: "connected", message: "deploy@web" }),
        channelRecord(channel, 1, { type: "status", state: "error", message: "Connection reset", retryable: true }),
      ]),
    );
    expect(view.get("pane-countdown-text").textContent).toBe("Reconnecting in 5s");
    expect(view.get("pane-reconnect-cancel").getAttribute("aria-label")).toBe("Cancel automatic reconnect");
    expect(view.byTestId("pane-reconnect")).toBeNull();
    click(view.get("pane-reconnect-cancel"));
    expect(view.byTestId("pane-countdown")).toBeNull();
    expect(view.get("pane-reconnect")).not.toBeNull();
  });

  it("splits and closes its pane from the header", async () => {
    const { view, pane } = await render("local");
    expect(view.get("pane-split-right").title).toBe("Split Right (Ctrl+Shift+D)");
    click(view.get("pane-split-down"));
    const tab = useTabStore.getState().tabs.find((entry) => entry.id === pane.tabId)!;
    expect(leavesOf(tab.splitTree)).toHaveLength(2);
    click(view.get("pane-close"));
    expect(leavesOf(useTabStore.getState().tabs[0]!.splitTree)).toHaveLength(1);
  });

  it("holds a paste with ESC for review and types it stripped, to this pane only", async () => {
    respond = (call) => (call.cmd === "connect_local_shell" ? { ok: "s-local" } : { ok: null });
    const { view, terminal } = await render("local");
    act(() => useTabStore.getState().setBroadcastEnabled(true));
    const paste = (text: string) => pasteInto(view.get("terminal-host"), text);

    const held = paste("echo a\u001b[201~\nls");
    expect(held.defaultPrevented).toBe(true);
    expect(terminal.pasted).toEqual([]);
    expect(view.get("paste-review-text").textContent).toBe("echo a[201~\nls");
    expect(view.get("paste-review-controls")).not.toBeNull();
    expect(document.activeElement).toBe(view.get("paste-review-cancel"));
    click(view.get("paste-review-accept"));
    await flush(20);
    expect(view.byTestId("paste-review")).toBeNull();
    expect(terminal.pasted).toEqual(["echo a[201~\nls"]);
    expect(calls("broadcast_write_sessions")).toHaveLength(0);
    expect(new TextDecoder().decode(Uint8Array.from(calls("write_session")[0]!.args.data as number[]))).toBe("echo a[201~\rls");

    // One clean line to one session goes straight in; a cancelled review types nothing.
    paste("uptime");
    expect(terminal.pasted).toEqual(["echo a[201~\nls", "uptime"]);
    paste("a\nb");
    click(view.get("paste-review-cancel"));
    expect(terminal.pasted).toHaveLength(2);
  });

  it("lets a clean broadcast paste out at once and still holds one with an escape sequence", async () => {
    respond = (call) => (call.cmd === "connect_local_shell" ? { ok: "s-local" } : { ok: null });
    const { view, pane, terminal } = await render("local");
    // A second pane in the tab with a session of its own, and input synchronised across both.
    const own = pane.leaf()!.paneId;
    click(view.get("pane-split-right"));
    const other = leavesOf(useTabStore.getState().tabs.find((entry) => entry.id === pane.tabId)!.splitTree).find((leaf) => leaf.paneId !== own)!;
    act(() => {
      useTabStore.getState().setPaneSessionId(other.paneId, "s-other");
      useTabStore.getState().setActivePane(pane.tabId, own);
      useTabStore.getState().setBroadcastEnabled(true);
    });
    const paste = (text: string) => pasteInto(view.get("terminal-host"), text);
    const sentTo = () =>
      [...calls("broadcast_write_sessions"), ...calls("write_session")].map((call) => ({
        cmd: call.cmd,
        to: (call.args.sessionIds as string[] | undefined) ?? [call.args.sessionId as string],
        text: new TextDecoder().decode(Uint8Array.from(call.args.data as number[])),
      }));

    // text → held for review; what reaches which sessions once typed (accepted when held)
    const cases: [string, boolean, { cmd: string; to: string[]; text: string }][] = [
      ["uptime", false, { cmd: "broadcast_write_sessions", to: ["s-local", "s-other"], text: "uptime" }],
      ["echo \u001b[31mred", true, { cmd: "write_session", to: ["s-local"], text: "echo [31mred" }],
    ];
    for (const [text, held, reached] of cases) {
      shell.calls.length = 0;
      paste(text);
      expect(view.byTestId("paste-review") !== null).toBe(held);
      if (held) click(view.get("paste-review-accept"));
      await flush(20);
      expect(sentTo()).toEqual([reached]);
    }
    expect(terminal.pasted).toEqual(["uptime", "echo [31mred"]);
  });

  it("takes focus a frame after it is shown, unless the user has moved focus on to another control by then", async () => {
    respond = (call) => (call.cmd === "connect_local_shell" ? { ok: "s-local" } : { ok: null });
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", (id: number) => {
      frames[id - 1] = () => {};
    });
    try {
      // The tab entry the user clicks, and another control.
      const entry = document.createElement("button");
      const other = document.createElement("input");
      document.body.append(entry, other);

      // what happens between the pane being shown and its frame → whether the terminal takes focus
      const cases: [string, () => void, boolean][] = [
        ["focus stays on the clicked tab", () => {}, true],
        ["the user moves on to another control", () => other.focus(), false],
        ["the clicked tab goes away (docked)", () => entry.remove(), true],
      ];
      for (const [what, meanwhile, takes] of cases) {
        const pane = openPane("local");
        const props = { tabId: pane.tabId, pane: pane.leaf()!, isActivePane: true, hasMultiplePanes: false };
        const view = mount(<TerminalView {...props} isTabVisible={false} />);
        await flush(20);
        const terminal = fakes.terminals[fakes.terminals.length - 1]!;
        const focus = vi.spyOn(terminal as unknown as { focus(): void }, "focus");
        frames.length = 0;

        document.body.prepend(entry);
        entry.focus();
        view.rerender(<TerminalView {...props} isTabVisible />);
        meanwhile();
        act(() => {
          for (const frame of frames.splice(0)) frame(0);
        });
        expect(focus.mock.calls.length > 0, what).toBe(takes);
        view.unmount();
      }
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
