import { describe, expect, it, vi } from "vitest";
import { deferred } from "../test/render";
import { LaunchDrainer } from "./desktopLaunches";

async function settle() {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}

describe("LaunchDrainer", () => {
  it("takes the queue once per request when idle", async () => {
    const take = vi.fn().mockResolvedValue(["a"]);
    const received: unknown[][] = [];
    const drainer = new LaunchDrainer(take, (ids) => received.push(ids));
    drainer.request();
    await settle();
    drainer.request();
    await settle();
    expect(take).toHaveBeenCalledTimes(2);
    expect(received).toEqual([["a"], ["a"]]);
  });

  it("runs one drain at a time and goes round once more for events during it", async () => {
    const first = deferred<unknown>();
    const take = vi.fn().mockReturnValueOnce(first.promise).mockResolvedValue(["b"]);
    const received: unknown[][] = [];
    const drainer = new LaunchDrainer(take, (ids) => received.push(ids));
    drainer.request();
    drainer.request();
    drainer.request();
    expect(take).toHaveBeenCalledTimes(1);
    first.resolve(["a"]);
    await settle();
    expect(take).toHaveBeenCalledTimes(2);
    expect(received).toEqual([["a"], ["b"]]);
  });

  it("ends a run silently on failure and drains again on the next event", async () => {
    const take = vi.fn().mockRejectedValueOnce("Desktop launch queue unavailable").mockResolvedValue(["c"]);
    const received: unknown[][] = [];
    const drainer = new LaunchDrainer(take, (ids) => received.push(ids));
    drainer.request();
    await settle();
    expect(received).toEqual([]);
    drainer.request();
    await settle();
    expect(received).toEqual([["c"]]);
  });

  it("drops an answer that arrives after it was stopped, and starts no new run", async () => {
    const pending = deferred<unknown>();
    const take = vi.fn().mockReturnValue(pending.promise);
    const receive = vi.fn();
    const drainer = new LaunchDrainer(take, receive);
    drainer.request();
    drainer.stop();
    drainer.request();
    pending.resolve(["late"]);
    await settle();
    expect(receive).not.toHaveBeenCalled();
    expect(take).toHaveBeenCalledTimes(1);
  });

  it("ignores an answer that is not a list", async () => {
    const receive = vi.fn();
    const drainer = new LaunchDrainer(vi.fn().mockResolvedValue({ ids: ["a"] }), receive);
    drainer.request();
    await settle();
    expect(receive).not.toHaveBeenCalled();
  });
});
