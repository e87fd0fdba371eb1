// The shared server-metrics sampler: one entry per session id serves every viewer (pane strips and
// the session tools dialog), so a session is never sampled twice at once. An entry samples while
// it has listeners and the page is visible; at most 4 samples run at a time across the interface,
// and at most 24 entries are cached.

import { useCallback, useSyncExternalStore } from "react";
import { errorText } from "../bridge/errors";
import { sessionToolsApi } from "../bridge/sessionToolsApi";
import type { ServerMetrics } from "../bridge/types";
import { cpuPercentBetween } from "./metricsMath";

export const SAMPLE_INTERVAL_MS = 10_000;
export const BASELINE_INTERVAL_MS = 1_500;
export const PREDECESSOR_LIMIT_MS = 20_000;
export const MAX_IN_FLIGHT = 4;
export const MAX_ENTRIES = 24;
const UNSUPPORTED_MARK = "Metrics require a remote Linux host";
const UNREADABLE = "The backend sent unreadable server metrics";
const METRIC_KEYS = [
  "cpuTotalTicks",
  "cpuIdleTicks",
  "memoryTotalBytes",
  "memoryUsedBytes",
  "diskTotalBytes",
  "diskUsedBytes",
] as const;

function isServerMetrics(value: unknown): value is ServerMetrics {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Record<string, unknown>;
  return METRIC_KEYS.every((key) => typeof record[key] === "number");
}

export interface MetricsSample {
  data: ServerMetrics;
  sampledAt: number;
  cpuPercent?: number;
}

export type MetricsSnapshot =
  | { status: "loading" }
  | { status: "ready"; sample: MetricsSample }
  | { status: "unsupported"; message: string }
  | { status: "error"; message: string };

export const LOADING_SNAPSHOT: MetricsSnapshot = { status: "loading" };

export interface SamplerEnvironment {
  sample(sessionId: string): Promise<ServerMetrics>;
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  hidden(): boolean;
  onVisibilityChange(handler: () => void): () => void;
}

interface Entry {
  sessionId: string;
  listeners: Set<() => void>;
  snapshot: MetricsSnapshot;
  pending: boolean;
  nextAt: number;
  timer: unknown;
  previous: MetricsSample | null;
  stopVisibility: (() => void) | null;
}

export interface MetricsSampler {
  subscribe(sessionId: string, listener: () => void): () => void;
  snapshot(sessionId: string): MetricsSnapshot;
  retry(sessionId: string): void;
  /** Entries cached and samples running (tests). */
  stats(): { entries: number; inFlight: number };
}

export function createMetricsSampler(env: SamplerEnvironment): MetricsSampler {
  const entries = new Map<string, Entry>();
  let queue: Entry[] = [];
  let inFlight = 0;

  const shouldSample = (e: Entry) =>
    e.listeners.size > 0 &&
    !env.hidden() &&
    !e.pending &&
    (e.snapshot.status === "loading" || e.snapshot.status === "ready");

  function notify(e: Entry) {
    for (const listener of [...e.listeners]) listener();
  }

  function schedule(e: Entry) {
    if (e.timer !== null) {
      env.clearTimer(e.timer);
      e.timer = null;
    }
    if (!shouldSample(e)) {
      queue = queue.filter((q) => q !== e);
      return;
    }
    const wait = e.nextAt - env.now();
    if (wait > 0) {
      e.timer = env.setTimer(() => {
        e.timer = null;
        schedule(e);
      }, wait);
      return;
    }
    if (!queue.includes(e)) queue.push(e);
    drain();
  }

  function drain() {
    while (inFlight < MAX_IN_FLIGHT && queue.length > 0) {
      const e = queue.shift()!;
      if (shouldSample(e)) take(e);
    }
  }

  function take(e: Entry) {
    e.pending = true;
    inFlight += 1;
    const checked = env
      .sample(e.sessionId)
      .then((data) => (isServerMetrics(data) ? data : Promise.reject(UNREADABLE)));
    checked.then(
      (data) => {
        const now = env.now();
        const previous = e.previous;
        const usable = previous !== null && now - previous.sampledAt <= PREDECESSOR_LIMIT_MS;
        const sample: MetricsSample = { data, sampledAt: now };
        const cpu = usable ? cpuPercentBetween(previous.data, data) : undefined;
        if (cpu !== undefined) sample.cpuPercent = cpu;
        e.previous = sample;
        e.snapshot = { status: "ready", sample };
        e.nextAt = now + (usable ? SAMPLE_INTERVAL_MS : BASELINE_INTERVAL_MS);
        settle(e);
      },
      (error: unknown) => {
        const message = errorText(error);
        e.snapshot = message.includes(UNSUPPORTED_MARK)
          ? { status: "unsupported", message }
          : { status: "error", message };
        e.previous = null;
        settle(e);
      },
    );
  }

  function settle(e: Entry) {
    e.pending = false;
    inFlight -= 1;
    notify(e);
    schedule(e);
    drain();
    trim();
  }

  function trim() {
    for (const [id, e] of entries) {
      if (entries.size <= MAX_ENTRIES) return;
      if (e.listeners.size === 0 && !e.pending) {
        if (e.timer !== null) env.clearTimer(e.timer);
        entries.delete(id);
      }
    }
  }

  function entryOf(sessionId: string): Entry {
    let e = entries.get(sessionId);
    if (!e) {
      e = {
        sessionId,
        listeners: new Set(),
        snapshot: LOADING_SNAPSHOT,
        pending: false,
        nextAt: 0,
        timer: null,
        previous: null,
        stopVisibility: null,
      };
      entries.set(sessionId, e);
    }
    return e;
  }

  return {
    subscribe(sessionId, listener) {
      const e = entryOf(sessionId);
      e.listeners.add(listener);
      if (e.listeners.size === 1) {
        e.stopVisibility = env.onVisibilityChange(() => schedule(e));
        schedule(e);
      }
      return () => {
        if (!e.listeners.delete(listener)) return;
        if (e.listeners.size === 0) {
          e.stopVisibility?.();
          e.stopVisibility = null;
          schedule(e);
          trim();
        }
      };
    },
    snapshot(sessionId) {
      return entries.get(sessionId)?.snapshot ?? LOADING_SNAPSHOT;
    },
    retry(sessionId) {
      const e = entries.get(sessionId);
      if (!e || (e.snapshot.status !== "unsupported" && e.snapshot.status !== "error")) return;
      e.snapshot = LOADING_SNAPSHOT;
      e.nextAt = 0;
      notify(e);
      schedule(e);
    },
    stats: () => ({ entries: entries.size, inFlight }),
  };
}

const browserEnvironment: SamplerEnvironment = {
  sample: (sessionId) => sessionToolsApi.sampleServerMetrics(sessionId),
  now: () => Date.now(),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  hidden: () => typeof document !== "undefined" && document.hidden,
  onVisibilityChange: (handler) => {
    if (typeof document === "undefined") return () => {};
    document.addEventListener("visibilitychange", handler);
    return () => document.removeEventListener("visibilitychange", handler);
  },
};

export const serverMetricsSampler = createMetricsSampler(browserEnvironment);

const noSubscription = () => () => {};

/**
 * The current snapshot of a session's metrics. While enabled and given a session id the caller
 * is a listener (and keeps the session sampled); otherwise it only reads the cached snapshot.
 */
export function useServerMetrics(sessionId: string | null, enabled = true): MetricsSnapshot {
  const subscribe = useCallback(
    (listener: () => void) =>
      sessionId && enabled ? serverMetricsSampler.subscribe(sessionId, listener) : noSubscription(),
    [sessionId, enabled],
  );
  const read = useCallback(() => (sessionId ? serverMetricsSampler.snapshot(sessionId) : LOADING_SNAPSHOT), [sessionId]);
  return useSyncExternalStore(subscribe, read, read);
}

export function retryServerMetrics(sessionId: string): void {
  serverMetricsSampler.retry(sessionId);
}
