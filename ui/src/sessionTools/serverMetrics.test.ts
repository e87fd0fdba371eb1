import { describe, expect, it } from "vitest";
import type { ServerMetrics } from "../bridge/types";
import { createMetricsSampler, type SamplerEnvironment } from "./serverMetrics";

// A sampler on a fake clock: timers fire only when the test advances time, samples settle only
// when the test resolves them.
function harness() {
  let now = 1_000_000;
  let hidden = false;
  const timers = new Map<number, { at: number; run: () => void }>();
  let nextTimer = 1;
  const visibility = new Set<() => void>();
  const calls: { sessionId: string; resolve(m: ServerMetrics): void; reject(e: unknown): void }[] = [];
  const env: SamplerEnvironment = {
    sample: (sessionId) => new Promise((resolve, reject) => calls.push({ sessionId, resolve, reject })),
    now: () => now,
    setTimer: (run, ms) => {
      const id = nextTimer++;
      timers.set(id, { at: now + ms, run });
      return id;
    },
    clearTimer: (id) => void timers.delete(id as number),
    hidden: () => hidden,
    onVisibilityChange: (h) => {
      visibility.add(h);
      return () => visibility.delete(h);
    },
  };
  const sampler = createMetricsSampler(env);
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return {
    sampler,
    calls,
    async advance(ms: number) {
      now += ms;
      for (const [id, timer] of [...timers]) {
        if (timer.at <= now) {
          timers.delete(id);
          timer.run();
        }
      }
      await flush();
    },
    async settle(index: number, metrics: ServerMetrics | Error) {
      const call = calls[index]!;
      if (metrics instanceof Error) call.reject(metrics.message);
      else call.resolve(metrics);
      await flush();
    },
    setHidden(value: boolean) {
      hidden = value;
      for (const h of [...visibility]) h();
    },
  };
}

const metrics = (cpuTotal: number, cpuIdle: number): ServerMetrics => ({
  cpuTotalTicks: cpuTotal,
  cpuIdleTicks: cpuIdle,
  memoryTotalBytes: 1000,
  memoryUsedBytes: 250,
  diskTotalBytes: 200,
  diskUsedBytes: 101,
});

describe("the shared metrics sampler", () => {
  it("samples at once, again after 1.5 s for the CPU baseline, then every 10 s", async () => {
    const h = harness();
    h.sampler.subscribe("s1", () => {});
    expect(h.calls).toHaveLength(1);
    await h.settle(0, metrics(1000, 800));
    const first = h.sampler.snapshot("s1");
    expect(first.status).toBe("ready");
    expect(first.status === "ready" && first.sample.cpuPercent).toBeUndefined();
    await h.advance(1_499);
    expect(h.calls).toHaveLength(1);
    await h.advance(1);
    expect(h.calls).toHaveLength(2);
    await h.settle(1, metrics(1100, 850));
    const second = h.sampler.snapshot("s1");
    expect(second.status === "ready" && second.sample.cpuPercent).toBe(50);
    await h.advance(9_999);
    expect(h.calls).toHaveLength(2);
    await h.advance(1);
    expect(h.calls).toHaveLength(3);
  });

  it("shares one entry between viewers and stops when the last one leaves", async () => {
    const h = harness();
    const a = h.sampler.subscribe("s1", () => {});
    const b = h.sampler.subscribe("s1", () => {});
    expect(h.calls).toHaveLength(1);
    await h.settle(0, metrics(10, 5));
    a();
    await h.advance(1_500);
    expect(h.calls).toHaveLength(2);
    await h.settle(1, metrics(20, 6));
    b();
    await h.advance(60_000);
    expect(h.calls).toHaveLength(2);
  });

  it("never runs more than four samples at once", async () => {
    const h = harness();
    for (let i = 0; i < 6; i++) h.sampler.subscribe(`s${i}`, () => {});
    expect(h.calls.map((c) => c.sessionId)).toEqual(["s0", "s1", "s2", "s3"]);
    expect(h.sampler.stats().inFlight).toBe(4);
    await h.settle(0, metrics(1, 1));
    expect(h.calls.map((c) => c.sessionId)).toEqual(["s0", "s1", "s2", "s3", "s4"]);
  });

  it("a late sample after a hidden page has no CPU value and brings the next one forward", async () => {
    const h = harness();
    h.sampler.subscribe("s1", () => {});
    await h.settle(0, metrics(100, 50));
    await h.advance(1_500);
    await h.settle(1, metrics(200, 100));
    h.setHidden(true);
    await h.advance(60_000);
    expect(h.calls).toHaveLength(2);
    h.setHidden(false);
    expect(h.calls).toHaveLength(3);
    await h.settle(2, metrics(900, 400));
    const s = h.sampler.snapshot("s1");
    expect(s.status === "ready" && s.sample.cpuPercent).toBeUndefined();
    await h.advance(1_500);
    expect(h.calls).toHaveLength(4);
  });

  it("stops on failure until retried; a server without /proc is unsupported", async () => {
    const h = harness();
    h.sampler.subscribe("linux", () => {});
    h.sampler.subscribe("other", () => {});
    await h.settle(0, new Error("Metrics require a remote Linux host with /proc available"));
    await h.settle(1, new Error("The selected SSH session has closed"));
    expect(h.sampler.snapshot("linux")).toEqual({
      status: "unsupported",
      message: "Metrics require a remote Linux host with /proc available",
    });
    expect(h.sampler.snapshot("other")).toEqual({ status: "error", message: "The selected SSH session has closed" });
    await h.advance(60_000);
    expect(h.calls).toHaveLength(2);
    h.sampler.retry("other");
    expect(h.sampler.snapshot("other")).toEqual({ status: "loading" });
    expect(h.calls).toHaveLength(3);
  });

  it("treats an unreadable reply as a failure instead of a sample", async () => {
    const h = harness();
    h.sampler.subscribe("s1", () => {});
    await h.settle(0, null as unknown as ServerMetrics);
    expect(h.sampler.snapshot("s1")).toEqual({ status: "error", message: "The backend sent unreadable server metrics" });
  });

  it("keeps at most 24 entries, dropping unwatched ones oldest first", async () => {
    const h = harness();
    const stops = [];
    for (let i = 0; i < 30; i++) stops.push(h.sampler.subscribe(`s${i}`, () => {}));
    for (let i = 0; i < 4; i++) await h.settle(i, metrics(1, 1));
    for (const stop of stops) stop();
    expect(h.sampler.stats().entries).toBeLessThanOrEqual(24);
  });
});
