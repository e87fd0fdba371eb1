// The server-metrics strip in the header of a connected SSH or tmux pane: CPU, memory and root disk
// as percentages from the shared sampler, or why there are none.

import { RotateCw } from "lucide-react";
import { useDictionary } from "../stores/useDictionary";
import { formatBytes } from "../lib/formatBytes";
import { diskPercent, memoryPercent } from "./metricsMath";
import { retryServerMetrics, useServerMetrics } from "./serverMetrics";
import { CPU_LABEL } from "./labels";
import "./sessionTools.css";

interface Props {
  sessionId: string;
  paneTitle: string;
}

function Item({ label, value, tooltip, testId }: { label: string; value?: number; tooltip: string; testId: string }) {
  return (
    <span className="kx-metric-item" title={tooltip} data-testid={testId}>
      <span className="kx-metric-label">{label}</span>
      <span className="kx-metric-value">{value === undefined ? "—" : `${value}%`}</span>
    </span>
  );
}

export function TerminalMetricsStrip({ sessionId, paneTitle }: Props) {
  const t = useDictionary();
  const s = t.sessionTools;
  const snapshot = useServerMetrics(sessionId);
  const label = `${s.metrics} · ${paneTitle}`;

  if (snapshot.status === "unsupported" || snapshot.status === "error") {
    const failed = snapshot.status === "error";
    return (
      <div
        className="kx-pane-metrics kx-metric-strip kx-metric-strip-note"
        role="group"
        aria-label={label}
        data-testid="pane-metrics"
        data-status={snapshot.status}
      >
        <span className="kx-metric-note" title={snapshot.message}>
          {failed ? s.metricsUnavailable : s.metricsLinuxOnly}
        </span>
        {failed ? (
          <button
            type="button"
            className="kx-icon-btn kx-metric-retry"
            title={s.metricsRetry}
            aria-label={s.metricsRetry}
            onClick={() => retryServerMetrics(sessionId)}
            data-testid="pane-metrics-retry"
          >
            <RotateCw size={11} aria-hidden />
          </button>
        ) : null}
      </div>
    );
  }

  const sample = snapshot.status === "ready" ? snapshot.sample : null;
  const m = sample?.data;
  const cpu = sample?.cpuPercent;
  return (
    <div
      className="kx-pane-metrics kx-metric-strip"
      role="group"
      aria-label={label}
      aria-busy={snapshot.status === "loading"}
      data-testid="pane-metrics"
      data-status={snapshot.status}
    >
      <Item
        label={CPU_LABEL}
        value={cpu}
        tooltip={cpu !== undefined ? `${cpu}%` : sample ? s.cpuBaseline : s.loading}
        testId="pane-metric-cpu"
      />
      <Item
        label={s.memory}
        value={m ? memoryPercent(m) : undefined}
        tooltip={m ? `${formatBytes(m.memoryUsedBytes)} / ${formatBytes(m.memoryTotalBytes)}` : s.loading}
        testId="pane-metric-memory"
      />
      <Item
        label={s.disk}
        value={m ? diskPercent(m) : undefined}
        tooltip={m ? `${formatBytes(m.diskUsedBytes)} / ${formatBytes(m.diskTotalBytes)}` : s.loading}
        testId="pane-metric-disk"
      />
    </div>
  );
}
