// The session tools' metrics view: CPU, memory and disk of the chosen session's server, each with
// a bar and a small history chart while sampling runs; pausing keeps the last figures shown.

import { useEffect, useRef, useState } from "react";
import type { LocaleDictionary } from "../i18n/dictionary";
import { formatBytes } from "../lib/formatBytes";
import { CPU_LABEL } from "./labels";
import { CHART_HEIGHT, CHART_WIDTH, chartPoints, diskPercent, memoryPercent, pushHistory } from "./metricsMath";
import { retryServerMetrics, useServerMetrics, type MetricsSnapshot } from "./serverMetrics";

interface Histories {
  cpu: number[];
  memory: number[];
  disk: number[];
}

export function MetricsView({ t, sessionId }: { t: LocaleDictionary; sessionId: string }) {
  const s = t.sessionTools;
  const [running, setRunning] = useState(false);
  const live = useServerMetrics(sessionId, running);
  const [frozen, setFrozen] = useState<MetricsSnapshot>(live);
  const [history, setHistory] = useState<Histories>({ cpu: [], memory: [], disk: [] });
  const lastSampleAt = useRef<number | null>(null);
  const snapshot = running ? live : frozen;

  useEffect(() => {
    if (!running || live.status !== "ready") return;
    const sample = live.sample;
    if (lastSampleAt.current === sample.sampledAt) return;
    lastSampleAt.current = sample.sampledAt;
    setHistory((h) => ({
      cpu: sample.cpuPercent !== undefined ? pushHistory(h.cpu, sample.cpuPercent) : h.cpu,
      memory: pushHistory(h.memory, memoryPercent(sample.data)),
      disk: pushHistory(h.disk, diskPercent(sample.data)),
    }));
  }, [running, live]);

  function toggle() {
    if (running) {
      setFrozen(live);
      setRunning(false);
      return;
    }
    if (live.status === "unsupported" || live.status === "error") retryServerMetrics(sessionId);
    setRunning(true);
  }

  const sample = snapshot.status === "ready" ? snapshot.sample : null;
  return (
    <section className="kx-tools-section" data-testid="session-tools-metrics">
      <div className="kx-tools-row">
        <p className="text-kx-text-2 flex-1">{s.metricsDescription}</p>
        <button type="button" className="kx-tools-button" onClick={toggle} data-testid="metrics-toggle">
          {running ? s.pauseMetrics : s.startMetrics}
        </button>
      </div>
      {sample ? (
        <div className="kx-metric-cards">
          <MetricCard
            label={CPU_LABEL}
            value={sample.cpuPercent}
            history={history.cpu}
            colour="#38bdf8"
            detail={sample.cpuPercent === undefined ? s.cpuBaseline : ""}
            testId="metric-card-cpu"
          />
          <MetricCard
            label={s.memory}
            value={memoryPercent(sample.data)}
            history={history.memory}
            colour="#10b981"
            detail={`${formatBytes(sample.data.memoryUsedBytes)} / ${formatBytes(sample.data.memoryTotalBytes)}`}
            testId="metric-card-memory"
          />
          <MetricCard
            label={s.disk}
            value={diskPercent(sample.data)}
            history={history.disk}
            colour="#f59e0b"
            detail={`${formatBytes(sample.data.diskUsedBytes)} / ${formatBytes(sample.data.diskTotalBytes)}`}
            testId="metric-card-disk"
          />
        </div>
      ) : null}
      {sample ? (
        <p className="text-kx-text-3" data-testid="metrics-updated">
          {s.updated(new Date(sample.sampledAt).toLocaleTimeString())}
        </p>
      ) : null}
      {running && snapshot.status === "loading" ? <p>{s.loading}</p> : null}
      {snapshot.status === "unsupported" || snapshot.status === "error" ? (
        <p className="kx-tools-error" role="alert" data-testid="metrics-error">
          {snapshot.message}
        </p>
      ) : null}
    </section>
  );
}

function MetricCard(props: {
  label: string;
  value: number | undefined;
  history: number[];
  colour: string;
  detail: string;
  testId: string;
}) {
  const points = chartPoints(props.history);
  return (
    <div className="kx-metric-card" data-testid={props.testId}>
      <span className="text-kx-text-2">{props.label}</span>
      <span className="kx-metric-card-value">{props.value === undefined ? "—" : `${props.value}%`}</span>
      <span className="kx-metric-bar" aria-hidden>
        <span style={{ width: `${props.value ?? 0}%`, background: props.colour }} />
      </span>
      {points ? (
        <svg
          width={CHART_WIDTH}
          height={CHART_HEIGHT}
          viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
          className="max-w-full"
          aria-hidden
          data-testid="metric-chart"
        >
          <polyline points={points} fill="none" stroke={props.colour} strokeWidth={1.5} />
        </svg>
      ) : null}
      <span className="kx-metric-detail">{props.detail}</span>
    </div>
  );
}
