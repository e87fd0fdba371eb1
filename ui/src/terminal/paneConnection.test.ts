import { describe, expect, it, vi } from "vitest";
import type { Channel, SessionEvent, SshConnectTarget } from "../bridge";
import type { PaneLeaf } from "../models/paneTree";
import { deferred } from "../test/render";
import type { KeyboardTargetState } from "./paneInput";
import { MAX_HELD_INPUT_BYTES, PaneConnection, RESIZE_SETTLE_MS, type ConnectionApi, type ConnectionTexts, type Timers } from "./paneConnection";

const TEXTS: ConnectionTexts = {
  connecting: "Connecting...",
  sessionClosed: "Session closed",
  connectionError: "Connection error: ",
  tmuxUnavailable: "tmux is unavailable",
  tmuxAttachFailed: "tmux session ended",
  tmuxSourceClosed: "source closed",
  tmuxTerminalClosed: "tmux terminal closed",
};

interface Call {
  kind: "ssh" | "local" | "tmux";
  args: unknown[];
  channel: Channel<SessionEvent>;
  result: ReturnType<typeof deferred<string>>;
}

/** Timers driven by hand: `advance` runs what falls due, in order. */
function manualTimers() {
  let now = 0;
  let nextId = 1;
  const pending = new Map<number, { at: number; run: () => void }>();
  const timers: Timers = {
    now: () => now,
    setTimeout: (run, ms) => {
      const id = nextId++;
      pending.set(id, { at: now + ms, run });
      return id;
    },
    clearTimeout: (id) => void pending.delete(id as number),
  };
  return {
    timers,
    pendingCount: () => pending.size,
    advance(ms: number) {
      const end = now + ms;
      for (;;) {
        const due = [...pending.entries()].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].run();
      }
      now = end;
    },
  };
}

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

function sshLeaf(overrides: Partial<PaneLeaf> = {}): PaneLeaf {
  return { kind: "leaf", paneId: "pane-1", sessionId: null, title: "web", subtitle: "deploy@web", protocol: "ssh", hostId: "h1", ...overrides };
}

function setup(leaf: PaneLeaf = sshLeaf()) {
  const calls: Call[] = [];
  const open = (kind: Call["kind"]) => (...args: unknown[]) => {
    const channel = args.find((arg) => typeof arg === "object" && arg !== null && "onmessage" in (arg as object)) as Channel<SessionEvent>;
    const result = deferred<string>();
    calls.push({ kind, args, channel, result });
    return result.promise;
  };
  const api = {
    connectLocalShell: vi.fn(open("local")),
    connectSsh: vi.fn(open("ssh")),
    attachTmuxSession: vi.fn(open("tmux")),
    cancelSshAttempt: vi.fn(async () => {}),
    closeSession: vi.fn(async () => {}),
    resizeSession: vi.fn(async () => {}),
    trustHostKey: vi.fn(async () => {}),
    writeSession: vi.fn(async () => {}),
    broadcastWriteSessions: vi.fn(async () => 1),
  };
  const written: string[] = [];
  const decoder = new TextDecoder();
  const size = { cols: 100, rows: 30 };
  const terminal = {
    write: vi.fn((data: string | Uint8Array) => written.push(typeof data === "string" ? data : decoder.decode(data))),
    size: () => ({ ...size }),
    focus: vi.fn(),
    bracketedPaste: vi.fn(() => false),
  };
  const broadcast: KeyboardTargetState = { tabs: [], activeTabId: null, broadcastScope: "all-tabs", broadcastSelectedPaneIds: null, broadcastEnabled: false };
  const env = {
    setPaneSessionId: vi.fn(),
    paneExists: vi.fn(() => true),
    tmuxSourceOpen: vi.fn(() => true),
    autoReconnect: vi.fn(() => true),
    visibleAndActive: vi.fn(() => true),
    broadcastState: () => broadcast,
    pauseBroadcast: vi.fn(() => {
      broadcast.broadcastEnabled = false;
    }),
    texts: () => TEXTS,
  };
  const clock = manualTimers();
  let attempt = 0;
  const connection = new PaneConnection({
    api: api as unknown as ConnectionApi,
    env,
    terminal,
    leaf: () => leaf,
    timers: clock.timers,
    newAttemptId: () => `attempt-${++attempt}`,
  });
  const lastCall = () => calls[calls.length - 1]!;
  const send = (record: SessionEvent, call = lastCall()) => call.channel.onmessage(record);
  return { connection, api, calls, lastCall, send, terminal, written, env, clock, size, broadcast };
}

type Harness = ReturnType<typeof setup>;

/** Connects and lets the connect resolve with a live session. */
async function connectLive(h: Harness, sessionId = "s1", k?: number) {
  h.connection.connect(k);
  h.send({ type: "status", state: "connected", message: "deploy@web" });
  h.lastCall().result.resolve(sessionId);
  await flush();
}

describe("connect", () => {
  it("opens an SSH session with a fresh attempt id and records it on the leaf", async () => {
    const h = setup();
    h.connection.connect();
    expect(h.connection.view).toMatchObject({ state: "connecting", statusText: "Connecting..." });
    const [target, cols, rows] = h.lastCall().args as [SshConnectTarget, number, number];
    expect(target).toEqual({ hostId: "h1", quickConfig: null, authAttemptId: "attempt-1" });
    expect([cols, rows]).toEqual([100, 30]);
    h.send({ type: "sshRoute", stage: "tcp", host: "web", port: 22, hop: 1, total: 1 });
    h.send({ type: "status", state: "connected", message: "deploy@web" });
    h.send({ type: "data", bytes: new Uint8Array([104, 105]) });
    h.lastCall().result.resolve("s1");
    await flush();
    expect(h.connection.view).toMatchObject({ state: "connected", statusText: "deploy@web", sessionId: "s1" });
    expect(h.connection.view.route).toEqual([{ stage: "tcp", host: "web", port: 22, hop: 1, total: 1 }]);
    expect(h.written).toEqual(["hi"]);
    expect(h.env.setPaneSessionId).toHaveBeenLastCalledWith("pane-1", "s1");
    expect(h.terminal.focus).toHaveBeenCalled();
  });

  it.each([
    [{ cols: 0, rows: 0 }, [80, 24]],
    [{ cols: 120, rows: 40 }, [120, 40]],
  ])("sizes the session %j as %j", (size, expected) => {
    const h = setup(sshLeaf({ protocol: "local", hostId: undefined }));
    Object.assign(h.size, size);
    h.connection.connect();
    expect(h.lastCall().args.slice(0, 2)).toEqual(expected);
  });

  it("sends the current size once connected when the terminal was resized while connecting", async () => {
    const h = setup();
    h.connection.connect();
    h.size.cols = 132;
    h.lastCall().result.resolve("s1");
    await flush();
    expect(h.api.resizeSession).toHaveBeenCalledWith("s1", 132, 30);
  });

  it("cancels the in-flight attempt and closes the live session when connecting again", async () => {
    const h = setup();
    await connectLive(h, "s1");
    h.connection.connect();
    expect(h.api.closeSession).toHaveBeenCalledWith("s1");
    expect(h.env.setPaneSessionId).toHaveBeenLastCalledWith("pane-1", null);
    h.connection.connect();
    expect(h.api.cancelSshAttempt).toHaveBeenCalledWith("attempt-2");
  });

  it("attaches a tmux pane through its source session", async () => {
    const h = setup(sshLeaf({ tmuxAttachment: { sourceSessionId: "src", tmuxId: "$2" } }));
    h.connection.connect();
    expect(h.api.attachTmuxSession).toHaveBeenCalledWith("src", "$2", 100, 30, expect.anything());
    expect(h.api.connectSsh).not.toHaveBeenCalled();
  });

  it("fails a tmux pane at once when its source session is gone", async () => {
    const h = setup(sshLeaf({ tmuxAttachment: { sourceSessionId: "src", tmuxId: "$2" } }));
    h.env.tmuxSourceOpen.mockReturnValue(false);
    h.connection.connect();
    await flush();
    expect(h.api.attachTmuxSession).not.toHaveBeenCalled();
    expect(h.connection.view).toMatchObject({ state: "error", statusText: "source closed" });
    expect(h.written.join("")).toBe("\r\n\u001b[31msource closed\u001b[0m");
  });
});

describe("failures", () => {
  it.each([
    ["ssh", sshLeaf(), "SSH_TRANSIENT_CONNECT:  Connection refused ", "Connection refused", "Connection error: Connection refused"],
    ["ssh", sshLeaf(), "Authentication failed", "Authentication failed", "Connection error: Authentication failed"],
    ["local", sshLeaf({ protocol: "local" }), "Failed to spawn local shell", "Failed to spawn local shell", "Connection error: Failed to spawn local shell"],
    ["tmux", sshLeaf({ tmuxAttachment: { sourceSessionId: "s", tmuxId: "$1" } }), "TMUX_UNAVAILABLE: tmux missing", "tmux is unavailable", "tmux is unavailable"],
    ["tmux", sshLeaf({ tmuxAttachment: { sourceSessionId: "s", tmuxId: "$1" } }), "TMUX_ATTACH_FAILED: tmux exited with status 1", "tmux session ended", "tmux session ended"],
    // Outside text cannot steer the terminal: control characters become spaces.
    ["ssh", sshLeaf(), "bad\u001b[2Jthing\u0085", "bad\u001b[2Jthing\u0085", "Connection error: bad [2Jthing "],
  ])("shows a %s failure %j as its text and writes it in red", async (_kind, leaf, error, status, line) => {
    const h = setup(leaf);
    h.connection.connect();
    h.lastCall().result.reject(error);
    await flush();
    expect(h.connection.view).toMatchObject({ state: "error", statusText: status, countdown: null });
    expect(h.written).toEqual([`\r\n\u001b[31m${line}\u001b[0m`]);
  });

  it("holds a host-key question instead of an error line", async () => {
    const h = setup();
    h.connection.connect();
    const challenge = { status: "unknown", hostPort: "web:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc", hop: 1, total: 2 };
    h.lastCall().result.reject(`HOST_KEY_CHALLENGE:${JSON.stringify(challenge)}`);
    await flush();
    expect(h.connection.view).toMatchObject({ state: "error", statusText: "web:22", challenge });
    expect(h.written).toEqual([]);
  });
});

describe("host keys", () => {
  async function challenged(status: "unknown" | "mismatch") {
    const h = setup();
    h.connection.connect();
    h.lastCall().result.reject(
      `HOST_KEY_CHALLENGE:${JSON.stringify({ status, hostPort: "web:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:new", expectedFingerprint: "SHA256:old" })}`,
    );
    await flush();
    return h;
  }

  it("trusts an unknown key and connects again", async () => {
    const h = await challenged("unknown");
    await h.connection.trustAndConnect();
    expect(h.api.trustHostKey).toHaveBeenCalledWith("web:22", "ssh-ed25519", "SHA256:new");
    expect(h.calls).toHaveLength(2);
    expect(h.connection.view).toMatchObject({ state: "connecting", challenge: null });
  });

  it("never replaces a pinned key from the pane", async () => {
    const h = await challenged("mismatch");
    await h.connection.trustAndConnect();
    expect(h.api.trustHostKey).not.toHaveBeenCalled();
    expect(h.calls).toHaveLength(1);
  });

  it("shows a failed trust as an error and drops the question", async () => {
    const h = await challenged("unknown");
    h.api.trustHostKey.mockRejectedValueOnce("Host key already pinned for web:22. Reset the trusted key explicitly before replacing it.");
    await h.connection.trustAndConnect();
    expect(h.connection.view).toMatchObject({ state: "error", challenge: null });
    expect(h.connection.view.statusText).toContain("already pinned");
    expect(h.calls).toHaveLength(1);
  });

  it("does not connect after trusting when another connect started meanwhile", async () => {
    const h = await challenged("unknown");
    const trusted = deferred<void>();
    h.api.trustHostKey.mockReturnValueOnce(trusted.promise);
    const trusting = h.connection.trustAndConnect();
    h.connection.connect();
    trusted.resolve();
    await trusting;
    expect(h.calls).toHaveLength(2);
  });
});

describe("generations", () => {
  it("ignores the records and the result of an older connect and closes the session it still produced", async () => {
    const h = setup();
    h.connection.connect();
    const stale = h.lastCall();
    h.connection.connect();
    const current = h.lastCall();

    h.send({ type: "data", bytes: new Uint8Array([120]) }, stale);
    h.send({ type: "status", state: "error", message: "old failure" }, stale);
    stale.result.resolve("s-old");
    await flush();
    expect(h.api.closeSession).toHaveBeenCalledWith("s-old");
    expect(h.env.setPaneSessionId).not.toHaveBeenCalledWith("pane-1", "s-old");
    expect(h.written).toEqual([]);
    expect(h.connection.view.state).toBe("connecting");

    current.result.resolve("s-new");
    await flush();
    expect(h.connection.view).toMatchObject({ state: "connected", sessionId: "s-new" });
  });

  it("ignores a stale failure", async () => {
    const h = setup();
    h.connection.connect();
    const stale = h.lastCall();
    await connectLive(h, "s2");
    stale.result.reject("SSH_TRANSIENT_CONNECT: timed out");
    await flush();
    expect(h.connection.view).toMatchObject({ state: "connected", sessionId: "s2", countdown: null });
    expect(h.written).toEqual([]);
  });

  it("closes a session that arrives after its connect already reported the end", async () => {
    const h = setup();
    h.connection.connect();
    h.send({ type: "status", state: "closed", message: "" });
    h.lastCall().result.resolve("s1");
    await flush();
    expect(h.api.closeSession).toHaveBeenCalledWith("s1");
    expect(h.connection.view).toMatchObject({ state: "closed", statusText: "Session closed", sessionId: null });
  });

  it("keeps collecting route records after the end but no output", async () => {
    const h = setup();
    await connectLive(h);
    h.send({ type: "status", state: "closed", message: "Shell exited" });
    h.send({ type: "data", bytes: new Uint8Array([65]) });
    h.send({ type: "sshRoute", stage: "dns", host: "web", port: 22, hop: 1, total: 1 });
    expect(h.written).toEqual(["\r\n\u001b[90m[Shell exited]\u001b[0m"]);
    expect(h.connection.view.route).toHaveLength(1);
  });

  it("after unmount cancels the attempt in flight and closes a session that still arrives", async () => {
    const h = setup();
    h.connection.connect();
    h.connection.dispose();
    expect(h.api.cancelSshAttempt).toHaveBeenCalledWith("attempt-1");
    h.lastCall().result.resolve("late");
    await flush();
    expect(h.api.closeSession).toHaveBeenCalledWith("late");
    expect(h.env.setPaneSessionId).not.toHaveBeenCalledWith("pane-1", "late");
  });

  it("closes the live session on unmount", async () => {
    const h = setup();
    await connectLive(h);
    h.connection.dispose();
    expect(h.api.closeSession).toHaveBeenCalledWith("s1");
    expect(h.api.cancelSshAttempt).not.toHaveBeenCalled();
  });
});

describe("automatic reconnect", () => {
  const drop = (h: Harness) => h.send({ type: "status", state: "error", message: "Connection reset", retryable: true });

  it("counts down from 5 seconds after a retryable drop of a live session, then reconnects", async () => {
    const h = setup();
    await connectLive(h);
    drop(h);
    expect(h.written).toEqual(["\u001b7\u001b[?1049l\u001b[!p", "\r\n\u001b[90m[Connection reset]\u001b[0m"]);
    const seen = [h.connection.view.countdown];
    for (let i = 0; i < 4; i += 1) {
      h.clock.advance(1000);
      seen.push(h.connection.view.countdown);
    }
    expect(seen).toEqual([5, 4, 3, 2, 1]);
    expect(h.calls).toHaveLength(1);
    h.clock.advance(1000);
    expect(h.calls).toHaveLength(2);
    expect(h.connection.view.countdown).toBeNull();
  });

  it("makes at most three attempts after transient failures in a row", async () => {
    const h = setup();
    await connectLive(h);
    drop(h);
    for (let attempt = 1; attempt <= 3; attempt += 1) {
      h.clock.advance(5000);
      expect(h.calls).toHaveLength(attempt + 1);
      h.lastCall().result.reject("SSH_TRANSIENT_CONNECT: Connection refused");
      await flush();
    }
    expect(h.connection.view).toMatchObject({ state: "error", countdown: null });
    h.clock.advance(60_000);
    expect(h.calls).toHaveLength(4);
    expect(h.clock.pendingCount()).toBe(0);
  });

  it("starts again at the first attempt once an attempt produced a live session", async () => {
    const h = setup();
    await connectLive(h, "s1");
    drop(h);
    h.clock.advance(5000);
    h.lastCall().result.reject("SSH_TRANSIENT_CONNECT: refused");
    await flush();
    h.clock.advance(5000);
    h.send({ type: "status", state: "connected", message: "" });
    h.lastCall().result.resolve("s2");
    await flush();
    drop(h);
    for (let attempt = 0; attempt < 3; attempt += 1) {
      h.clock.advance(5000);
      h.lastCall().result.reject("SSH_TRANSIENT_CONNECT: refused");
      await flush();
    }
    // 1 first connect + 2 attempts + 3 attempts after the second drop.
    expect(h.calls).toHaveLength(6);
  });

  it("ends the sequence on a failure that is not transient", async () => {
    const h = setup();
    await connectLive(h);
    drop(h);
    h.clock.advance(5000);
    h.lastCall().result.reject("Permission denied");
    await flush();
    h.clock.advance(60_000);
    expect(h.calls).toHaveLength(2);
  });

  it.each([
    ["a drop without retryable", sshLeaf(), { type: "status", state: "error", message: "gone" }],
    ["a drop with retryable false", sshLeaf(), { type: "status", state: "error", message: "gone", retryable: false }],
    ["the end of a tmux pane", sshLeaf({ tmuxAttachment: { sourceSessionId: "s", tmuxId: "$1" } }), { type: "status", state: "closed", message: "", retryable: true }],
    ["a local shell's exit", sshLeaf({ protocol: "local" }), { type: "status", state: "closed", message: "Shell exited", retryable: true }],
  ] as const)("never counts down after %s", async (_name, leaf, record) => {
    const h = setup(leaf);
    await connectLive(h);
    h.send(record as SessionEvent);
    h.clock.advance(60_000);
    expect(h.connection.view.countdown).toBeNull();
    expect(h.calls).toHaveLength(1);
  });

  it("never counts down after a failure of the very first connect", async () => {
    const h = setup();
    h.connection.connect();
    h.lastCall().result.reject("SSH_TRANSIENT_CONNECT: Connection timed out");
    await flush();
    h.clock.advance(60_000);
    expect(h.connection.view).toMatchObject({ state: "error", statusText: "Connection timed out", countdown: null });
    expect(h.calls).toHaveLength(1);
  });

  it("shows a tmux pane's end as its own text", async () => {
    const h = setup(sshLeaf({ tmuxAttachment: { sourceSessionId: "s", tmuxId: "$1" } }));
    await connectLive(h);
    h.send({ type: "status", state: "closed", message: "Detached from tmux" });
    expect(h.connection.view).toMatchObject({ state: "closed", statusText: "tmux terminal closed" });
    expect(h.api.closeSession).toHaveBeenCalledWith("s1");
  });

  it.each([
    ["turning the preference off", (h: Harness) => h.connection.autoReconnectChanged(false)],
    ["the Cancel button", (h: Harness) => h.connection.clearCountdown()],
    ["closing the pane", (h: Harness) => h.connection.dispose()],
  ])("removes the countdown at once on %s and makes no attempt", async (_name, stop) => {
    const h = setup();
    await connectLive(h);
    drop(h);
    h.clock.advance(2000);
    stop(h);
    expect(h.connection.view.countdown).toBeNull();
    h.clock.advance(60_000);
    expect(h.calls).toHaveLength(1);
  });

  it("stops on its next tick when the preference is off, and when the pane is gone at the deadline", async () => {
    const h = setup();
    await connectLive(h);
    drop(h);
    h.env.autoReconnect.mockReturnValue(false);
    h.clock.advance(1000);
    expect(h.connection.view.countdown).toBeNull();

    const g = setup();
    await connectLive(g);
    drop(g);
    g.env.paneExists.mockReturnValue(false);
    g.clock.advance(5000);
    expect(g.calls).toHaveLength(1);
    expect(g.connection.view.countdown).toBeNull();
  });

  it("connects at once with Reconnect now and drops the countdown", async () => {
    const h = setup();
    await connectLive(h);
    drop(h);
    h.connection.connect(0);
    expect(h.calls).toHaveLength(2);
    expect(h.connection.view.countdown).toBeNull();
    h.clock.advance(60_000);
    expect(h.calls).toHaveLength(2);
  });
});

describe("input", () => {
  const bytes = (text: string) => new TextEncoder().encode(text);

  const sentText = (h: Harness) =>
    [...h.api.writeSession.mock.calls, ...h.api.broadcastWriteSessions.mock.calls].length;

  /** Every write in call order, as "target: text"; writes in a row to one target run together. */
  function writes(h: Harness): string[] {
    const decoder = new TextDecoder();
    const all: { order: number; line: string }[] = [];
    h.api.writeSession.mock.calls.forEach((call, i) => {
      const [sessionId, data] = call as unknown as [string, Uint8Array];
      all.push({ order: h.api.writeSession.mock.invocationCallOrder[i]!, line: `${sessionId}: ${decoder.decode(data)}` });
    });
    h.api.broadcastWriteSessions.mock.calls.forEach((call, i) => {
      const [ids, data] = call as unknown as [string[], Uint8Array];
      all.push({ order: h.api.broadcastWriteSessions.mock.invocationCallOrder[i]!, line: `${ids.join("+")}: ${decoder.decode(data)}` });
    });
    const lines: string[] = [];
    for (const { line } of all.sort((a, b) => a.order - b.order)) {
      const [target, text] = [line.slice(0, line.indexOf(": ")), line.slice(line.indexOf(": ") + 2)];
      const last = lines[lines.length - 1];
      if (last !== undefined && last.startsWith(`${target}: `)) lines[lines.length - 1] = last + text;
      else lines.push(line);
    }
    return lines;
  }

  it("drops input when no connect is in flight and no session is live", async () => {
    const h = setup();
    h.connection.input(bytes("before any connect"));
    h.connection.connect();
    h.lastCall().result.reject("Connection refused");
    await flush();
    h.connection.input(bytes("after the failure"));
    await flush();
    expect(sentText(h)).toBe(0);
  });

  // Keys typed once the prompt shows but before the connect's answer names the session: the
  // session's records and the command's reply travel separately, so the prompt may come first.
  it.each([
    {
      name: "keys typed after the connected status go to the session once its id is known, in order",
      steps: (h: Harness) => {
        h.connection.connect();
        h.send({ type: "status", state: "connected", message: "deploy@web" });
        h.send({ type: "data", bytes: bytes("$ ") });
        for (const key of "echo inner") h.connection.input(bytes(key));
        h.lastCall().result.resolve("s1");
      },
      after: (h: Harness) => h.connection.input(bytes("-25\r")),
      expected: ["s1: echo inner-25\r"],
    },
    {
      name: "keys typed while still connecting are held as well",
      steps: (h: Harness) => {
        h.connection.connect();
        h.connection.input(bytes("ls"));
        h.send({ type: "status", state: "connected", message: "deploy@web" });
        h.connection.input(bytes(" -l"));
        h.lastCall().result.resolve("s1");
      },
      after: () => {},
      expected: ["s1: ls -l"],
    },
    {
      name: "a connect that fails drops what was held",
      steps: (h: Harness) => {
        h.connection.connect();
        h.connection.input(bytes("lost"));
        h.lastCall().result.reject("Connection refused");
      },
      after: () => {},
      expected: [],
    },
    {
      name: "a connect whose session ends before its answer drops what was held and closes the session",
      steps: (h: Harness) => {
        h.connection.connect();
        h.connection.input(bytes("lost"));
        h.send({ type: "status", state: "closed", message: "" });
        h.lastCall().result.resolve("s1");
      },
      after: (h: Harness) => h.connection.input(bytes("late")),
      expected: [],
    },
    {
      name: "a host-key question drops what was held; the trusted reconnect holds its own keys",
      steps: (h: Harness) => {
        h.connection.connect();
        h.connection.input(bytes("lost"));
        const challenge = { status: "unknown", hostPort: "web:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc" };
        h.lastCall().result.reject(`HOST_KEY_CHALLENGE:${JSON.stringify(challenge)}`);
      },
      after: async (h: Harness) => {
        await h.connection.trustAndConnect();
        h.connection.input(bytes("kept"));
        h.send({ type: "status", state: "connected", message: "deploy@web" });
        h.lastCall().result.resolve("s2");
      },
      expected: ["s2: kept"],
    },
    {
      name: "keys held for an older connect never reach the session of a newer one, nor the old session",
      steps: (h: Harness) => {
        h.connection.connect();
        h.connection.input(bytes("old"));
        const first = h.lastCall();
        h.connection.connect();
        h.connection.input(bytes("new"));
        first.result.resolve("s-old");
        h.lastCall().result.resolve("s-new");
      },
      after: () => {},
      expected: ["s-new: new"],
    },
    {
      name: "a pane that goes while connecting sends nothing",
      steps: (h: Harness) => {
        h.connection.connect();
        h.connection.input(bytes("lost"));
        h.connection.dispose();
        h.lastCall().result.resolve("s1");
      },
      after: (h: Harness) => h.connection.input(bytes("late")),
      expected: [],
    },
  ])("$name", async ({ steps, after, expected }) => {
    const h = setup();
    steps(h);
    await flush();
    await after(h);
    await flush();
    expect(writes(h)).toEqual(expected);
  });

  it("holds keys typed while a trusted key is stored for the connect that follows, and drops them if storing fails", async () => {
    for (const fails of [false, true]) {
      const h = setup();
      h.connection.connect();
      const challenge = { status: "unknown", hostPort: "web:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc" };
      h.lastCall().result.reject(`HOST_KEY_CHALLENGE:${JSON.stringify(challenge)}`);
      await flush();
      h.connection.input(bytes("before the answer "));
      const stored = deferred<void>();
      h.api.trustHostKey.mockReturnValueOnce(stored.promise);
      const trusting = h.connection.trustAndConnect();
      // The question goes at once.
      expect(h.connection.view).toMatchObject({ challenge: null, state: "connecting" });
      h.connection.input(bytes("ls"));
      if (fails) stored.reject("Could not store the key");
      else stored.resolve(undefined);
      await trusting;
      h.connection.input(bytes(" -l"));
      if (!fails) h.lastCall().result.resolve("s2");
      await flush();
      expect(writes(h)).toEqual(fails ? [] : ["s2: ls -l"]);
      expect(h.calls).toHaveLength(fails ? 1 : 2);
    }
  });

  it("sends held keys to the broadcast targets, and keys typed after them behind them", async () => {
    const h = setup();
    const leaf = (paneId: string, sessionId: string | null): PaneLeaf => ({ ...sshLeaf(), paneId, sessionId });
    h.broadcast.broadcastEnabled = true;
    h.broadcast.tabs = [
      { id: "t1", title: "t1", kind: "ssh", colorTag: "#fff", viewMode: "terminal", fileConnStatus: "idle", splitTree: { kind: "split", splitId: "x", direction: "horizontal", ratio: 0.5, first: leaf("other", "s9"), second: leaf("pane-1", null) } },
    ];
    h.connection.connect();
    h.connection.input(bytes("up"));
    h.connection.input(bytes("time"), true);
    h.connection.input(bytes("\r"));
    h.lastCall().result.resolve("s1");
    h.connection.input(bytes("w\r"));
    await flush();
    expect(writes(h)).toEqual(["s1+s9: up", "s1: time", "s1+s9: \rw\r"]);
  });

  it("refuses held input beyond its bound but keeps what came before", async () => {
    const h = setup();
    h.connection.connect();
    h.connection.input(bytes("first"));
    h.connection.input(new Uint8Array(MAX_HELD_INPUT_BYTES));
    h.connection.input(bytes("last"));
    h.lastCall().result.resolve("s1");
    await flush();
    expect(writes(h)).toEqual(["s1: firstlast"]);
  });

  it("writes keystrokes to the pane's session, or to all broadcast targets when the pane is one", async () => {
    const h = setup();
    await connectLive(h, "s1");
    h.connection.input(bytes("a"));
    await flush();
    expect(h.api.writeSession).toHaveBeenCalledWith("s1", bytes("a"));

    const leaf = (paneId: string, sessionId: string | null): PaneLeaf => ({ ...sshLeaf(), paneId, sessionId });
    h.broadcast.broadcastEnabled = true;
    h.broadcast.tabs = [
      { id: "t1", title: "t1", kind: "ssh", colorTag: "#fff", viewMode: "terminal", fileConnStatus: "idle", splitTree: { kind: "split", splitId: "x", direction: "horizontal", ratio: 0.5, first: leaf("other", "s9"), second: leaf("pane-1", "s1") } },
    ];
    h.connection.input(bytes("b"));
    await flush();
    expect(h.api.broadcastWriteSessions).toHaveBeenCalledWith(["s1", "s9"], bytes("b"));
    // A reviewed paste goes to this pane only.
    h.connection.input(bytes("c"), true);
    await flush();
    expect(h.api.writeSession).toHaveBeenLastCalledWith("s1", bytes("c"));
  });

  it("puts the pane in error when a keyboard write fails", async () => {
    const h = setup();
    await connectLive(h);
    h.api.writeSession.mockRejectedValueOnce("Failed to write to session");
    h.connection.input(bytes("x"));
    await flush();
    expect(h.connection.view).toMatchObject({ state: "error", statusText: "Failed to write to session" });
  });

  it("types text for other parts only into the active visible pane's own session", async () => {
    const h = setup();
    await connectLive(h, "s1");
    h.terminal.bracketedPaste.mockReturnValue(true);
    expect(await h.connection.runText("s1", "uptime", true, false)).toBe(true);
    expect(h.api.writeSession).toHaveBeenLastCalledWith("s1", bytes("\u001b[200~uptime\u001b[201~\r"));
    expect(await h.connection.runText("other", "uptime", true, false)).toBe(false);
    h.env.visibleAndActive.mockReturnValue(false);
    expect(await h.connection.runText("s1", "uptime", true, false)).toBe(false);
    expect(h.api.writeSession).toHaveBeenCalledTimes(1);
  });

  it("inserts text under broadcast only when it may pause broadcast, and then pauses it", async () => {
    const h = setup();
    await connectLive(h, "s1");
    h.broadcast.broadcastEnabled = true;
    expect(await h.connection.runText("s1", "ls", false, false)).toBe(false);
    expect(h.env.pauseBroadcast).not.toHaveBeenCalled();
    expect(await h.connection.runText("s1", "ls", false, true)).toBe(true);
    expect(h.env.pauseBroadcast).toHaveBeenCalled();
    expect(h.api.writeSession).toHaveBeenCalledWith("s1", bytes("ls"));
  });

  it("rejects for its caller when the write fails", async () => {
    const h = setup();
    await connectLive(h, "s1");
    h.api.writeSession.mockRejectedValueOnce("Failed to write to session");
    await expect(h.connection.runText("s1", "ls", true, false)).rejects.toBe("Failed to write to session");
  });

  it("passes resizes to a live session only", async () => {
    const h = setup();
    Object.assign(h.size, { cols: 90, rows: 20 });
    h.connection.resized();
    h.clock.advance(RESIZE_SETTLE_MS);
    expect(h.api.resizeSession).not.toHaveBeenCalled();
    await connectLive(h, "s1");
    h.api.resizeSession.mockClear();
    Object.assign(h.size, { cols: 91, rows: 20 });
    h.connection.resized();
    h.clock.advance(RESIZE_SETTLE_MS);
    expect(h.api.resizeSession).toHaveBeenCalledWith("s1", 91, 20);
  });

  it("tells the session once, with the last size, after a burst of resizes", async () => {
    const h = setup();
    await connectLive(h, "s1");
    for (const [cols, rows] of [[62, 39], [62, 37], [61, 37], [62, 37]] as const) {
      Object.assign(h.size, { cols, rows });
      h.connection.resized();
      h.clock.advance(RESIZE_SETTLE_MS / 3);
    }
    expect(h.api.resizeSession).not.toHaveBeenCalled();
    h.clock.advance(RESIZE_SETTLE_MS);
    expect(h.api.resizeSession.mock.calls).toEqual([["s1", 62, 37]]);
    // Back to a size the session already has: nothing to tell.
    h.connection.resized();
    h.clock.advance(RESIZE_SETTLE_MS);
    expect(h.api.resizeSession).toHaveBeenCalledTimes(1);
  });

  it("keeps one resize in flight, so the session cannot end up with an older size than the terminal", async () => {
    // The backend may apply two requests in flight in either order (as it did while a docked pane
    // refitted from 17 to 18 rows on a loaded machine); the second waits for the first.
    const h = setup();
    await connectLive(h, "s1");
    const answers: ReturnType<typeof deferred<void>>[] = [];
    h.api.resizeSession.mockImplementation(() => {
      const answer = deferred<void>();
      answers.push(answer);
      return answer.promise;
    });
    const refit = (rows: number) => {
      Object.assign(h.size, { cols: 100, rows });
      h.connection.resized();
      h.clock.advance(RESIZE_SETTLE_MS);
    };
    refit(17);
    refit(18);
    refit(19);
    expect(h.api.resizeSession.mock.calls).toEqual([["s1", 100, 17]]);
    answers[0]!.resolve();
    await flush();
    // Only the size the terminal has now follows, not every size it passed through.
    expect(h.api.resizeSession.mock.calls).toEqual([["s1", 100, 17], ["s1", 100, 19]]);
    answers[1]!.resolve();
    await flush();
    refit(19);
    expect(h.api.resizeSession).toHaveBeenCalledTimes(2);
  });

  // A pane whose header changes height and changes back (a metrics strip that appears, a note that
  // comes and goes) passes from A to B and back to A at any pace against the settle time and the
  // backend's answer: whichever way, the session ends with A, the terminal's size.
  it("leaves the session with the last size when the terminal goes from A to B and back", async () => {
    type Step = "B" | "A" | "settle" | "answer" | "refuse";
    const cases: { name: string; steps: Step[]; calls: number[] }[] = [
      { name: "back within the settle time", steps: ["B", "A", "settle"], calls: [] },
      { name: "back while B is on its way", steps: ["B", "settle", "A", "settle", "answer"], calls: [18, 17] },
      { name: "back after B was answered", steps: ["B", "settle", "answer", "A", "settle"], calls: [18, 17] },
      { name: "B refused after the way back", steps: ["B", "settle", "A", "settle", "refuse"], calls: [18, 17] },
      { name: "back and forth while B is on its way", steps: ["B", "settle", "A", "B", "A", "settle", "answer"], calls: [18, 17] },
    ];
    for (const { name, steps, calls } of cases) {
      const h = setup();
      Object.assign(h.size, { cols: 37, rows: 17 });
      await connectLive(h, "s1");
      h.api.resizeSession.mockClear();
      const answers: { answer: ReturnType<typeof deferred<void>>; settled: boolean }[] = [];
      h.api.resizeSession.mockImplementation(() => {
        const answer = deferred<void>();
        answers.push({ answer, settled: false });
        return answer.promise;
      });
      for (const step of steps) {
        if (step === "A" || step === "B") {
          Object.assign(h.size, { cols: 37, rows: step === "A" ? 17 : 18 });
          h.connection.resized();
        } else if (step === "settle") {
          h.clock.advance(RESIZE_SETTLE_MS);
        } else {
          const next = answers.find((a) => !a.settled)!;
          next.settled = true;
          if (step === "answer") next.answer.resolve();
          else next.answer.reject("Failed to resize session");
          await flush();
        }
      }
      // Whatever is still on its way is answered.
      for (let next = answers.find((a) => !a.settled); next; next = answers.find((a) => !a.settled)) {
        next.settled = true;
        next.answer.resolve();
        await flush();
      }
      h.clock.advance(RESIZE_SETTLE_MS);
      await flush();
      expect((h.api.resizeSession.mock.calls as unknown as [string, number, number][]).map((c) => c[2]), name).toEqual(calls);
      h.connection.dispose();
    }
  });

  it("tells the size again after a refused resize instead of taking it as known", async () => {
    const h = setup();
    await connectLive(h, "s1");
    h.api.resizeSession.mockClear();
    const resize = (rows: number) => {
      Object.assign(h.size, { cols: 100, rows });
      h.connection.resized();
      h.clock.advance(RESIZE_SETTLE_MS);
    };
    h.api.resizeSession.mockRejectedValueOnce("Failed to resize session");
    resize(18);
    await flush();
    // A refit at the same size (a font that arrived, the pane shown again) reaches the session.
    resize(18);
    await flush();
    expect(h.api.resizeSession.mock.calls).toEqual([["s1", 100, 18], ["s1", 100, 18]]);
    // Refused with a newer size reached meanwhile: the newer size goes out at once.
    const refused = deferred<void>();
    h.api.resizeSession.mockReturnValueOnce(refused.promise);
    resize(20);
    resize(21);
    refused.reject("Failed to resize session");
    await flush();
    expect(h.api.resizeSession.mock.calls.slice(2)).toEqual([["s1", 100, 20], ["s1", 100, 21]]);
  });

  it("does not let an unanswered resize of an ended session hold back the next session's", async () => {
    const h = setup();
    await connectLive(h, "s1");
    h.api.resizeSession.mockImplementationOnce(() => new Promise(() => {}));
    Object.assign(h.size, { cols: 80, rows: 25 });
    h.connection.resized();
    h.clock.advance(RESIZE_SETTLE_MS);
    h.send({ type: "status", state: "closed", message: "" });
    h.api.resizeSession.mockClear();
    h.connection.connect();
    Object.assign(h.size, { cols: 81, rows: 25 });
    h.lastCall().result.resolve("s2");
    await flush();
    expect(h.api.resizeSession.mock.calls).toEqual([["s2", 81, 25]]);
  });

  it("drops a pending resize when the session ends or the pane goes", async () => {
    const h = setup();
    await connectLive(h, "s1");
    Object.assign(h.size, { cols: 70, rows: 20 });
    h.connection.resized();
    h.send({ type: "status", state: "closed", message: "" });
    h.clock.advance(RESIZE_SETTLE_MS);
    await connectLive(h, "s2");
    h.api.resizeSession.mockClear();
    Object.assign(h.size, { cols: 71, rows: 20 });
    h.connection.resized();
    h.connection.dispose();
    h.clock.advance(RESIZE_SETTLE_MS);
    expect(h.api.resizeSession).not.toHaveBeenCalled();
  });
});
