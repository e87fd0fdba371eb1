import { afterEach, describe, expect, it, vi } from "vitest";
import { channelRecord as rec, deliver, eventRecord } from "../test/fakeShell";
import { Channel, listen, type BridgeEvent, type UnlistenFn } from "./index";

function recordingChannel() {
  const received: unknown[] = [];
  const channel = new Channel<unknown>((message) => received.push(message));
  return { channel, received };
}

describe("the delivery entry point", () => {
  it("is installed on the window when the bridge is loaded", () => {
    expect(typeof window.__TARNWICK_IPC__?.deliver).toBe("function");
  });

  it("ignores a batch that is not a JSON array without throwing", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { channel, received } = recordingChannel();
    for (const batch of ["not json", '{"k":"c"}', "null", ""]) {
      expect(() => window.__TARNWICK_IPC__!.deliver(batch)).not.toThrow();
    }
    expect(error).toHaveBeenCalledTimes(4);
    deliver([rec(channel.id, 0, "after")]);
    expect(received).toEqual(["after"]);
  });

  it("skips malformed entries and still delivers the rest of the batch", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { channel, received } = recordingChannel();
    deliver([
      42,
      { k: "x", id: channel.id, seq: 0, msg: "unknown kind" },
      { k: "c", id: channel.id, seq: -1, msg: "negative seq" },
      { k: "c", id: channel.id, seq: 0.5, msg: "fractional seq" },
      { k: "c", id: String(channel.id), seq: 0, msg: "text id" },
      { k: "c", id: channel.id, msg: "no seq" },
      rec(channel.id, 0, "good"),
    ]);
    expect(received).toEqual(["good"]);
  });
});

describe("Channel", () => {
  it("hands records over in sequence order within one batch", () => {
    const { channel, received } = recordingChannel();
    deliver([rec(channel.id, 2, "c"), rec(channel.id, 0, "a"), rec(channel.id, 3, "d"), rec(channel.id, 1, "b")]);
    expect(received).toEqual(["a", "b", "c", "d"]);
  });

  it("holds back records until their predecessors arrive in later batches", () => {
    const { channel, received } = recordingChannel();
    deliver([rec(channel.id, 1, "b"), rec(channel.id, 3, "d")]);
    expect(received).toEqual([]);
    deliver([rec(channel.id, 0, "a")]);
    expect(received).toEqual(["a", "b"]);
    deliver([rec(channel.id, 2, "c")]);
    expect(received).toEqual(["a", "b", "c", "d"]);
  });

  it("drops repeated and already delivered sequence numbers", () => {
    const { channel, received } = recordingChannel();
    deliver([rec(channel.id, 0, "a"), rec(channel.id, 0, "a again"), rec(channel.id, 2, "c"), rec(channel.id, 2, "c again")]);
    deliver([rec(channel.id, 1, "b"), rec(channel.id, 1, "b again"), rec(channel.id, 0, "a late")]);
    expect(received).toEqual(["a", "b", "c"]);
  });

  it("numbers each channel on its own", () => {
    const one = recordingChannel();
    const two = recordingChannel();
    deliver([rec(two.channel.id, 1, "two-b"), rec(one.channel.id, 0, "one-a"), rec(two.channel.id, 0, "two-a")]);
    deliver([rec(one.channel.id, 1, "one-b")]);
    expect(one.received).toEqual(["one-a", "one-b"]);
    expect(two.received).toEqual(["two-a", "two-b"]);
  });

  it("passes each record through as the JSON value it was sent as", () => {
    const { channel, received } = recordingChannel();
    const status = { type: "status", state: "connected", message: "ada@web" };
    const data = { type: "data", bytes: [104, 105] };
    deliver([rec(channel.id, 0, status), rec(channel.id, 1, data), rec(channel.id, 2, null)]);
    expect(received).toEqual([status, data, null]);
  });

  it("hands byte payloads sent in the wire form to the callback as a Uint8Array", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { channel, received } = recordingChannel();
    deliver([
      rec(channel.id, 0, { type: "data", bytes: { __bytes: "aGk=" } }),
      rec(channel.id, 1, { type: "data", bytes: { __bytes: "" } }),
      rec(channel.id, 2, { type: "data", bytes: { __bytes: "not base64!" } }),
      // Another key beside the marker: not a payload, passed on as sent.
      rec(channel.id, 3, { type: "x", v: { __bytes: "aGk=", more: 1 } }),
    ]);
    expect(received).toEqual([
      { type: "data", bytes: new Uint8Array([104, 105]) },
      { type: "data", bytes: new Uint8Array() },
      { type: "data", bytes: { __bytes: "not base64!" } },
      { type: "x", v: { __bytes: "aGk=", more: 1 } },
    ]);
    expect((received[0] as { bytes: unknown }).bytes).toBeInstanceOf(Uint8Array);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it("asks the shell to wait while the page is behind with its output, and lets it go on after", async () => {
    const { pageBacklog, BACKLOG_HIGH_BYTES } = await import("./pageBacklog");
    const { channel } = recordingChannel();
    expect(window.__TARNWICK_IPC__!.deliver(JSON.stringify([rec(channel.id, 0, "a")]))).toBeUndefined();
    pageBacklog.add(BACKLOG_HIGH_BYTES + 1);
    const wait = window.__TARNWICK_IPC__!.deliver(JSON.stringify([rec(channel.id, 1, "b")]));
    expect(wait).toBeInstanceOf(Promise);
    let settled = false;
    void wait!.then(() => (settled = true));
    pageBacklog.done(BACKLOG_HIGH_BYTES / 2);
    await Promise.resolve();
    expect(settled).toBe(false);
    pageBacklog.done(pageBacklog.size);
    await Promise.resolve();
    expect(settled).toBe(true);
    expect(window.__TARNWICK_IPC__!.deliver("[]")).toBeUndefined();
  });

  it("drops records for channels that do not exist or were closed", () => {
    const { channel, received } = recordingChannel();
    deliver([rec(999_999, 0, "nobody"), rec(channel.id, 0, "a")]);
    channel.close();
    deliver([rec(channel.id, 1, "after close")]);
    expect(received).toEqual(["a"]);
  });

  it("stops releasing held records once the handler closes the channel", () => {
    const received: unknown[] = [];
    const channel: Channel<string> = new Channel<string>((message) => {
      received.push(message);
      if (message === "end") channel.close();
    });
    deliver([rec(channel.id, 1, "end"), rec(channel.id, 2, "late")]);
    deliver([rec(channel.id, 0, "a")]);
    expect(received).toEqual(["a", "end"]);
  });

  it("keeps delivering after a handler throws", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const received: unknown[] = [];
    const channel = new Channel<string>((message) => {
      if (message === "bad") throw new Error("boom");
      received.push(message);
    });
    deliver([rec(channel.id, 0, "a"), rec(channel.id, 1, "bad"), rec(channel.id, 2, "c")]);
    expect(received).toEqual(["a", "c"]);
    expect(error).toHaveBeenCalledTimes(1);
  });

  it("uses the handler assigned after construction", () => {
    const channel = new Channel<string>();
    const received: string[] = [];
    channel.onmessage = (message) => received.push(message);
    deliver([rec(channel.id, 0, "a")]);
    expect(received).toEqual(["a"]);
  });
});

describe("listen", () => {
  const unlisteners: UnlistenFn[] = [];
  afterEach(() => {
    for (const unlisten of unlisteners.splice(0)) unlisten();
  });

  async function subscribe(event: string, handler: (e: BridgeEvent) => void) {
    const unlisten = await listen(event, handler);
    unlisteners.push(unlisten);
    return unlisten;
  }

  it("hands an event with its name and payload to every listener of that name only", async () => {
    const prompts: BridgeEvent[] = [];
    const others: BridgeEvent[] = [];
    await subscribe("ssh-auth-prompt", (e) => prompts.push(e));
    await subscribe("ssh-auth-prompt", (e) => prompts.push(e));
    await subscribe("ssh-auth-dismiss", (e) => others.push(e));
    const payload = { id: "p1", host: "web", prompts: [{ text: "Code:", echo: false }] };
    deliver([eventRecord("ssh-auth-prompt", payload)]);
    expect(prompts).toEqual([
      { event: "ssh-auth-prompt", payload },
      { event: "ssh-auth-prompt", payload },
    ]);
    expect(others).toEqual([]);
  });

  it("gives a null payload for an event sent without one", async () => {
    const seen: BridgeEvent[] = [];
    await subscribe("tarnwick://desktop-launch", (e) => seen.push(e));
    deliver([{ k: "e", event: "tarnwick://desktop-launch" }]);
    expect(seen).toEqual([{ event: "tarnwick://desktop-launch", payload: null }]);
  });

  it("stops a subscription on unlisten, leaving other subscriptions of the same handler alone", async () => {
    const seen: unknown[] = [];
    const handler = (e: BridgeEvent) => seen.push(e.payload);
    const first = await subscribe("resized", handler);
    await subscribe("resized", handler);
    deliver([eventRecord("resized", 1)]);
    first();
    first();
    deliver([eventRecord("resized", 2)]);
    expect(seen).toEqual([1, 1, 2]);
  });

  it("skips a listener that an earlier one removed during the same event", async () => {
    const seen: string[] = [];
    let second: UnlistenFn = () => {};
    await subscribe("drop", () => {
      seen.push("first");
      second();
    });
    second = await subscribe("drop", () => seen.push("second"));
    deliver([eventRecord("drop", null), eventRecord("drop", null)]);
    expect(seen).toEqual(["first", "first"]);
  });

  it("delivers channel records and events of one batch in batch order", async () => {
    const order: string[] = [];
    const channel = new Channel<string>((m) => order.push(`record ${m}`));
    await subscribe("ssh-auth-dismiss", (e) => order.push(`event ${String(e.payload)}`));
    deliver([rec(channel.id, 0, "a"), eventRecord("ssh-auth-dismiss", "p1"), rec(channel.id, 1, "b")]);
    expect(order).toEqual(["record a", "event p1", "record b"]);
  });

  it("keeps dispatching to later listeners when one throws", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: string[] = [];
    await subscribe("x", () => {
      throw new Error("boom");
    });
    await subscribe("x", () => seen.push("second"));
    deliver([eventRecord("x", null)]);
    expect(seen).toEqual(["second"]);
  });
});
