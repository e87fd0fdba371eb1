// Pure figures of the session tools: percentages, the CPU usage between two samples, the points of
// a small history chart, byte sizes, and how a forward's destination is written.

import type { ServerMetrics } from "../bridge/types";

/** used × 100 ÷ total, rounded to the nearest integer (halves upward), clamped to 0..100. */
export function metricPercent(used: number, total: number): number {
  if (!(total > 0)) return 0;
  const value = Math.floor((used * 100) / total + 0.5);
  return Math.min(100, Math.max(0, value));
}

/** CPU use between two samples, or undefined when the counters do not allow one. */
export function cpuPercentBetween(previous: ServerMetrics, current: ServerMetrics): number | undefined {
  const total = current.cpuTotalTicks - previous.cpuTotalTicks;
  const idle = current.cpuIdleTicks - previous.cpuIdleTicks;
  if (!(total > 0) || idle < 0 || idle > total) return undefined;
  return metricPercent(total - idle, total);
}

export const memoryPercent = (m: ServerMetrics) => metricPercent(m.memoryUsedBytes, m.memoryTotalBytes);
export const diskPercent = (m: ServerMetrics) => metricPercent(m.diskUsedBytes, m.diskTotalBytes);

export const CHART_WIDTH = 160;
export const CHART_HEIGHT = 30;

/** The polyline points of a history chart, or null with fewer than two points. */
export function chartPoints(values: readonly number[]): string | null {
  if (values.length < 2) return null;
  const step = CHART_WIDTH / (values.length - 1);
  return values
    .map((value, index) => {
      const v = Math.min(100, Math.max(0, value));
      const x = index * step;
      const y = CHART_HEIGHT - (v * 26) / 100 - 2;
      return `${round(x)},${round(y)}`;
    })
    .join(" ");
}

function round(n: number): string {
  return String(Math.round(n * 100) / 100);
}

/** host:port, an IPv6 host in square brackets. */
export function destinationLabel(host: string, port: number): string {
  return host.includes(":") ? `[${host}]:${port}` : `${host}:${port}`;
}

/** Keeps a list sorted by local port after adding one entry. */
export function addByPort<T extends { localPort: number }>(list: readonly T[], entry: T): T[] {
  return [...list, entry].sort((a, b) => a.localPort - b.localPort);
}

/** Appends a value to a history of at most `limit` points. */
export function pushHistory(history: readonly number[], value: number, limit = 20): number[] {
  const next = [...history, value];
  return next.length > limit ? next.slice(next.length - limit) : next;
}
