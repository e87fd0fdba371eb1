import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { installFakeShell, type FakeShell, type SentCall } from "../test/fakeShell";
import { host } from "../test/fixtures";
import { click, flush, mount, unmountAll } from "../test/render";
import { leavesOf } from "../models/paneTree";
import SessionTools from "./SessionTools";
import { TerminalMetricsStrip } from "./TerminalMetricsStrip";

const ok = (value: unknown) => JSON.stringify({ ok: value });
const err = (value: unknown) => JSON.stringify({ err: value });
const metrics = {
  cpuTotalTicks: 1000,
  cpuIdleTicks: 900,
  memoryTotalBytes: 4 * 1024 ** 3,
  memoryUsedBytes: 1024 ** 3,
  diskTotalBytes: 100 * 1024 ** 3,
  diskUsedBytes: 40 * 1024 ** 3,
};

let shell: FakeShell;
let sessionCounter = 0;
const uniqueSession = () => `session-${++sessionCounter}`;

beforeEach(() => {
  useLocaleThemeStore.getState().setLocale("en");
  useTabStore.setState({ tabs: [], dockedFileTabs: [], activeTabId: null });
});
afterEach(() => {
  unmountAll();
  shell?.remove();
});

function typeInto(input: HTMLInputElement, value: string) {
  act(() => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function openSshTab(sessionId: string) {
  // A host id of its own per test: opening the same host twice in a row is taken as one click.
  act(() => useTabStore.getState().openHostTab(host({ id: `host-${sessionId}`, label: "web" }), "terminal"));
  const tab = useTabStore.getState().tabs[0]!;
  act(() => useTabStore.getState().setPaneSessionId(leavesOf(tab.splitTree)[0]!.paneId, sessionId));
}

describe("the pane metrics strip", () => {
  it("shows memory and disk at once, CPU as a dash until a second sample", async () => {
    shell = installFakeShell(() => ok(metrics));
    const view = mount(<TerminalMetricsStrip sessionId={uniqueSession()} paneTitle="web" />);
    await flush();
    expect(view.get("pane-metric-memory").textContent).toBe("Memory25%");
    expect(view.get("pane-metric-memory").title).toBe("1.0 GB / 4.0 GB");
    expect(view.get("pane-metric-disk").textContent).toBe("Root disk40%");
    expect(view.get("pane-metric-cpu").textContent).toBe("CPU—");
    expect(view.get("pane-metric-cpu").title).toBe("Waiting for the next sample");
    expect(view.get("pane-metrics").getAttribute("aria-label")).toBe("Server metrics · web");
  });

  it("says Linux only without a retry, and offers a retry after other failures", async () => {
    shell = installFakeShell(() => err("Metrics require a remote Linux host with /proc available"));
    const unsupported = mount(<TerminalMetricsStrip sessionId={uniqueSession()} paneTitle="bsd" />);
    await flush();
    expect(unsupported.get("pane-metrics").textContent).toBe("Metrics are available for Linux hosts");
    expect(unsupported.byTestId("pane-metrics-retry")).toBeNull();
    unmountAll();

    shell.respond(() => err("The selected SSH session has closed"));
    const failing = mount(<TerminalMetricsStrip sessionId={uniqueSession()} paneTitle="gone" />);
    await flush();
    expect(failing.get("pane-metrics").textContent).toBe("Could not read server metrics");
    const before = shell.calls.filter((c) => c.cmd === "sample_server_metrics").length;
    shell.respond(() => ok(metrics));
    click(failing.get("pane-metrics-retry"));
    await flush();
    expect(shell.calls.filter((c) => c.cmd === "sample_server_metrics").length).toBe(before + 1);
    expect(failing.get("pane-metric-memory").textContent).toBe("Memory25%");
  });
});

// The strip's own style sheet, as the page loads it (tests load no CSS by themselves).
const STRIP_CSS = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "sessionTools.css"), "utf8");

describe("the pane metrics strip's height", () => {
  let sheet: HTMLStyleElement;
  beforeEach(() => {
    sheet = document.createElement("style");
    sheet.textContent = STRIP_CSS;
    document.head.appendChild(sheet);
  });
  afterEach(() => sheet.remove());

  // The header holds the strip, and the terminal's rows fill what the header leaves: whatever the
  // sampler has to say, the strip keeps one line of one height, so no sample moves a row.
  it("keeps one line of one height in every state the sampler reaches", async () => {
    const longError = "Collecting server metrics timed out ".repeat(8);
    // The first sample stays unanswered until the end, so the strip is still loading.
    let answerFirst: (reply: string) => void = () => {};
    const unanswered = () => new Promise<string>((resolve) => (answerFirst = resolve));
    const states: [string, () => unknown, string][] = [
      ["loading", unanswered, "loading"],
      ["one sample", () => ok(metrics), "ready"],
      ["unsupported", () => err("Metrics require a remote Linux host with /proc available"), "unsupported"],
      ["error", () => err(longError), "error"],
    ];
    const heights: string[] = [];
    for (const [name, reply, status] of states) {
      shell = installFakeShell(reply);
      const view = mount(<TerminalMetricsStrip sessionId={uniqueSession()} paneTitle="narrow" />);
      await flush();
      const strip = view.get("pane-metrics");
      expect(strip.dataset.status, name).toBe(status);
      const style = getComputedStyle(strip);
      heights.push(style.height);
      expect(style.overflow, name).toBe("hidden");
      expect(style.whiteSpace, name).toBe("nowrap");
      // Nothing inside may ask for more than the line.
      for (const inner of strip.querySelectorAll<HTMLElement>(".kx-metric-item, .kx-metric-retry")) {
        expect(parseFloat(getComputedStyle(inner).height), `${name}: ${inner.className}`).toBeLessThanOrEqual(
          parseFloat(style.height),
        );
      }
      const note = strip.querySelector<HTMLElement>(".kx-metric-note");
      if (note) {
        // A long note shortens with an ellipsis on the one line instead of wrapping.
        expect(getComputedStyle(strip).flexWrap, name).toBe("nowrap");
        expect(getComputedStyle(note).textOverflow, name).toBe("ellipsis");
        expect(getComputedStyle(note).minWidth, name).toBe("0");
      }
      unmountAll();
      shell.remove();
    }
    answerFirst(ok(metrics));
    expect(heights[0]).toMatch(/^\d+px$/);
    expect(new Set(heights).size).toBe(1);
  });
});

describe("the session tools dialog", () => {
  it("asks for a connected SSH terminal when there is none", () => {
    shell = installFakeShell();
    const view = mount(<SessionTools onClose={() => {}} />);
    expect(view.get("session-tools-no-session").textContent).toBe("Open and connect an SSH terminal to use these tools.");
    expect(document.activeElement).toBe(view.get("session-tools-close"));
  });

  it("starts and stops forwards and proxies and shows a failure's text", async () => {
    const sessionId = uniqueSession();
    openSshTab(sessionId);
    // A backend of forwards and proxies kept in two lists.
    let nextPort = 40000;
    let forwards: Record<string, unknown>[] = [];
    const proxies: Record<string, unknown>[] = [];
    shell = installFakeShell((call: SentCall) => {
      switch (call.cmd) {
        case "list_local_forwards":
          return ok(forwards);
        case "list_socks5_proxies":
          return ok(proxies);
        case "start_local_forward": {
          if (call.args.remoteHost === "bad host") return err("Use a destination hostname or IP address");
          const info = { id: `f${nextPort}`, localPort: nextPort++, remoteHost: call.args.remoteHost, remotePort: call.args.remotePort, lastError: null };
          forwards.push(info);
          return ok(info);
        }
        case "start_socks5_proxy": {
          const info = { id: `p${nextPort}`, localPort: call.args.localPort || nextPort++, lastError: null };
          proxies.push(info);
          return ok(info);
        }
        case "stop_local_forward":
          forwards = forwards.filter((f) => f.id !== call.args.forwardId);
          return ok(null);
        default:
          return ok(null);
      }
    });
    const view = mount(<SessionTools onClose={() => {}} />);
    await flush();
    typeInto(view.get<HTMLInputElement>("forward-remote-port"), "5432");
    click(view.get("forward-start"));
    await flush();
    const start = shell.calls.find((c) => c.cmd === "start_local_forward")!;
    expect(start.args).toEqual({ sessionId, localPort: 0, remoteHost: "127.0.0.1", remotePort: 5432 });
    expect(view.get("forward-item").textContent).toContain("127.0.0.1:40000→127.0.0.1:5432");
    expect(view.get<HTMLInputElement>("forward-remote-port").value).toBe("");

    typeInto(view.get<HTMLInputElement>("forward-host"), "bad host");
    typeInto(view.get<HTMLInputElement>("forward-remote-port"), "22");
    click(view.get("forward-start"));
    await flush();
    expect(view.get("session-tools-error").textContent).toBe("Use a destination hostname or IP address");

    // SOCKS5: 1080 first, then an automatic port because the field was emptied.
    click(view.get("proxy-start"));
    await flush();
    click(view.get("proxy-start"));
    await flush();
    const proxyPorts = shell.calls.filter((c) => c.cmd === "start_socks5_proxy").map((c) => c.args.localPort);
    expect(proxyPorts).toEqual([1080, 0]);
    expect(document.querySelectorAll('[data-testid="proxy-item"]')).toHaveLength(2);

    click(view.get("forward-stop"));
    await flush();
    expect(shell.calls.find((c) => c.cmd === "stop_local_forward")!.args).toEqual({ sessionId, forwardId: "f40000" });
    expect(view.byTestId("forward-item")).toBeNull();
  });

  it("lists tmux sessions, opens one in a new tab and explains a missing tmux", async () => {
    const sessionId = uniqueSession();
    openSshTab(sessionId);
    shell = installFakeShell((call) =>
      call.cmd === "list_tmux_sessions" ? ok([{ id: "$3", name: "work" }]) : ok(null),
    );
    let closed = false;
    const view = mount(<SessionTools initialView="tmux" onClose={() => (closed = true)} />);
    await flush();
    const attach = view.get("tmux-attach");
    expect(attach.getAttribute("aria-label")).toBe("Open work in a new tab");
    click(attach);
    expect(closed).toBe(true);
    const tabs = useTabStore.getState().tabs;
    expect(tabs.map((t) => t.title)).toEqual(["web", "tmux · work"]);
    unmountAll();

    shell.respond(() => err("TMUX_UNAVAILABLE: tmux is unavailable on the remote host"));
    const missing = mount(<SessionTools initialView="tmux" onClose={() => {}} />);
    await flush();
    expect(missing.get("tmux-error").textContent).toBe(
      "tmux is unavailable on this server. Ask your server administrator whether it is installed and on the SSH PATH.",
    );
  });
});
