// The SSH session tools dialog: local port forwards and SOCKS5 proxies, server metrics with small
// history charts, and the server's tmux sessions (each opens in a new tab). Every view works on one
// chosen SSH session; it is rebuilt when the choice changes. Loaded on demand as its own chunk.

import { X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type FormEvent, type ReactNode } from "react";
import { backendApi, type TmuxSession } from "../bridge";
import { errorText, tmuxErrorKind } from "../bridge/errors";
import { sessionToolsApi } from "../bridge/sessionToolsApi";
import type { LocalForwardInfo, SocksProxyInfo } from "../bridge/types";
import { Modal } from "../components/Modal";
import type { LocaleDictionary } from "../i18n/dictionary";
import { useDictionary } from "../stores/useDictionary";
import { useTabStore } from "../stores/tabStore";
import { listPanes, tmuxSessionLabel } from "../models/tabModel";
import {
  addByPort,
  CHART_HEIGHT,
  CHART_WIDTH,
  chartPoints,
  destinationLabel,
  diskPercent,
  memoryPercent,
  pushHistory,
} from "./metricsMath";
import { copyToClipboard } from "../lib/clipboard";
import { formatBytes } from "../lib/formatBytes";
import { retryServerMetrics, useServerMetrics, type MetricsSnapshot } from "./serverMetrics";
import { chooseSession, sessionChoices, validForward, type SessionChoice } from "./sessionChoice";
import { CPU_LABEL, SOCKS_HINT, SOCKS_START } from "./labels";
import "./sessionTools.css";

export type SessionToolsView = "forward" | "metrics" | "tmux";

interface Props {
  onClose(): void;
  initialView?: SessionToolsView;
}

const RELOAD_MS = 3_000;
const TMUX_EXAMPLE = "tmux new -s work";
const TMUX_ERROR_CHARS = 250;

export default function SessionTools({ onClose, initialView = "forward" }: Props) {
  const t = useDictionary();
  const s = t.sessionTools;
  const closeRef = useRef<HTMLButtonElement>(null);
  const [view, setView] = useState<SessionToolsView>(initialView);
  const [picked, setPicked] = useState<string | null>(null);
  const tabs = useTabStore((state) => state.tabs);
  const activeTabId = useTabStore((state) => state.activeTabId);
  const choices = useMemo(() => sessionChoices(listPanes(tabs)), [tabs]);
  const activeTab = tabs.find((tab) => tab.id === activeTabId) ?? null;
  const chosen = chooseSession(choices, picked, activeTab);

  const views: [SessionToolsView, string][] = [
    ["forward", s.forward],
    ["metrics", s.metrics],
    ["tmux", t.tmuxSessions.title],
  ];

  return (
    <Modal title={s.title} onClose={onClose} initialFocus={closeRef} className="relative kx-tools-dialog" testId="session-tools">
      <button
        ref={closeRef}
        type="button"
        className="kx-icon-btn absolute right-3 top-3"
        aria-label={s.close}
        title={s.close}
        onClick={onClose}
        data-testid="session-tools-close"
      >
        <X size={15} aria-hidden />
      </button>
      <div className="flex min-h-0 flex-col gap-3 px-5 pb-5 pt-3 text-[12.5px]">
        <div className="kx-tools-tabs" role="tablist">
          {views.map(([id, label]) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={view === id}
              className="kx-tools-tab"
              onClick={() => setView(id)}
              data-testid={`session-tools-view-${id}`}
            >
              {label}
            </button>
          ))}
        </div>
        {chosen === null ? (
          <p className="text-kx-text-2" data-testid="session-tools-no-session">
            {s.noSession}
          </p>
        ) : (
          <>
            <label className="flex flex-col gap-1 text-[11px]">
              {s.session}
              <select
                className="kx-tools-input"
                value={chosen.sessionId}
                onChange={(event) => setPicked(event.target.value)}
                data-testid="session-tools-session"
              >
                {choices.map((choice) => (
                  <option key={choice.sessionId} value={choice.sessionId}>
                    {choice.label}
                  </option>
                ))}
              </select>
            </label>
            {view === "forward" ? <ForwardView key={chosen.sessionId} t={t} sessionId={chosen.sessionId} /> : null}
            {view === "metrics" ? <MetricsView key={chosen.sessionId} t={t} sessionId={chosen.sessionId} /> : null}
            {view === "tmux" ? (
              <TmuxView key={chosen.sessionId} t={t} choice={chosen} onOpened={onClose} />
            ) : null}
          </>
        )}
      </div>
    </Modal>
  );
}

// ---- forwards and proxies ----

function ForwardView({ t, sessionId }: { t: LocaleDictionary; sessionId: string }) {
  const s = t.sessionTools;
  const [forwards, setForwards] = useState<LocalForwardInfo[]>([]);
  const [proxies, setProxies] = useState<SocksProxyInfo[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [localPort, setLocalPort] = useState("");
  const [host, setHost] = useState("127.0.0.1");
  const [remotePort, setRemotePort] = useState("");
  const [socksPort, setSocksPort] = useState("1080");
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    let live = true;
    const load = () =>
      Promise.all([sessionToolsApi.listLocalForwards(sessionId), sessionToolsApi.listSocks5Proxies(sessionId)]).then(
        ([f, p]) => {
          if (!live) return;
          setForwards(f);
          setProxies(p);
          setLoaded(true);
        },
        (e: unknown) => {
          if (!live) return;
          setLoaded(true);
          setError(errorText(e));
        },
      );
    void load();
    return () => {
      live = false;
    };
  }, [sessionId, generation]);

  useEffect(() => {
    if (forwards.length === 0 && proxies.length === 0) return;
    const timer = setTimeout(() => setGeneration((g) => g + 1), RELOAD_MS);
    return () => clearTimeout(timer);
  }, [forwards, proxies]);

  async function act(run: () => Promise<void>) {
    setError(null);
    setBusy(true);
    try {
      await run();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
      setGeneration((g) => g + 1);
    }
  }

  const formValid = validForward(localPort, host, remotePort);

  function startForward(event: FormEvent) {
    event.preventDefault();
    if (busy || !loaded || !formValid) return;
    void act(async () => {
      const info = await sessionToolsApi.startLocalForward(
        sessionId,
        localPort === "" ? 0 : Number(localPort),
        host,
        Number(remotePort),
      );
      setForwards((list) => addByPort(list, info));
      setLocalPort("");
      setRemotePort("");
    });
  }

  function startProxy(event: FormEvent) {
    event.preventDefault();
    const port = socksPort === "" ? 0 : Number(socksPort);
    if (busy || !loaded || !Number.isInteger(port) || port < 0 || port > 65535) return;
    void act(async () => {
      const info = await sessionToolsApi.startSocks5Proxy(sessionId, port);
      setProxies((list) => addByPort(list, info));
      setSocksPort("");
    });
  }

  return (
    <section className="kx-tools-section" data-testid="session-tools-forward">
      <p className="text-kx-text-2">{s.forwardDescription}</p>
      {!loaded ? (
        <p data-testid="session-tools-loading">{s.loading}</p>
      ) : (
        <>
          <ul className="flex flex-col gap-1" data-testid="forward-list">
            {forwards.map((f) => (
              <EntryRow
                key={f.id}
                kind="forward"
                busy={busy}
                stopLabel={s.stopForward}
                lastError={f.lastError}
                onStop={() =>
                  void act(async () => {
                    await sessionToolsApi.stopLocalForward(sessionId, f.id);
                    setForwards((list) => list.filter((x) => x.id !== f.id));
                  })
                }
              >
                <span className="font-mono">127.0.0.1:{f.localPort}</span>
                <span aria-hidden>→</span>
                <span className="font-mono">{destinationLabel(f.remoteHost, f.remotePort)}</span>
              </EntryRow>
            ))}
          </ul>
          <form className="kx-tools-form" onSubmit={startForward}>
            <label>
              {s.localPort}
              <input
                className="kx-tools-input"
                type="number"
                min={0}
                max={65535}
                placeholder={s.autoPort}
                value={localPort}
                onChange={(e) => setLocalPort(e.target.value)}
                data-testid="forward-local-port"
              />
            </label>
            <label>
              {s.destinationHost}
              <input
                className="kx-tools-input"
                required
                maxLength={253}
                spellCheck={false}
                value={host}
                onChange={(e) => setHost(e.target.value)}
                data-testid="forward-host"
              />
            </label>
            <label>
              {s.destinationPort}
              <input
                className="kx-tools-input"
                type="number"
                required
                min={1}
                max={65535}
                value={remotePort}
                onChange={(e) => setRemotePort(e.target.value)}
                data-testid="forward-remote-port"
              />
            </label>
            <button type="submit" className="kx-tools-button" disabled={busy || !formValid} data-testid="forward-start">
              {s.startForward}
            </button>
          </form>
          <h3 className="mt-2 font-semibold">{s.socksTitle}</h3>
          <p className="text-kx-text-2 font-mono">{SOCKS_HINT}</p>
          <ul className="flex flex-col gap-1" data-testid="proxy-list">
            {proxies.map((p) => (
              <EntryRow
                key={p.id}
                kind="proxy"
                busy={busy}
                stopLabel={s.stopForward}
                lastError={p.lastError}
                onStop={() =>
                  void act(async () => {
                    await sessionToolsApi.stopSocks5Proxy(p.id);
                    setProxies((list) => list.filter((x) => x.id !== p.id));
                  })
                }
              >
                <span className="font-mono">socks5://127.0.0.1:{p.localPort}</span>
              </EntryRow>
            ))}
          </ul>
          <form className="kx-tools-row" onSubmit={startProxy}>
            <label className="flex flex-col gap-1 text-[11px]">
              {s.localPort}
              <input
                className="kx-tools-input"
                type="number"
                min={0}
                max={65535}
                placeholder="1080"
                value={socksPort}
                onChange={(e) => setSocksPort(e.target.value)}
                data-testid="proxy-port"
              />
            </label>
            <button type="submit" className="kx-tools-button self-end" disabled={busy} data-testid="proxy-start">
              {SOCKS_START}
            </button>
          </form>
        </>
      )}
      {error ? (
        <p className="kx-tools-error" role="alert" data-testid="session-tools-error">
          {error}
        </p>
      ) : null}
    </section>
  );
}

/** A running forward or proxy: a green dot, what it connects, a stop button and its last error. */
function EntryRow(props: {
  kind: "forward" | "proxy";
  busy: boolean;
  stopLabel: string;
  lastError: string | null;
  onStop(): void;
  children: ReactNode;
}) {
  return (
    <li className="flex flex-col gap-0.5" data-testid={`${props.kind}-item`}>
      <span className="kx-tools-row">
        <span className="kx-tools-dot" aria-hidden />
        {props.children}
        <button type="button" className="kx-tools-button" disabled={props.busy} onClick={props.onStop} data-testid={`${props.kind}-stop`}>
          {props.stopLabel}
        </button>
      </span>
      {props.lastError ? <span className="kx-tools-error">{props.lastError}</span> : null}
    </li>
  );
}

// ---- metrics ----

interface Histories {
  cpu: number[];
  memory: number[];
  disk: number[];
}

function MetricsView({ t, sessionId }: { t: LocaleDictionary; sessionId: string }) {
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

// ---- tmux ----

function TmuxView({ t, choice, onOpened }: { t: LocaleDictionary; choice: SessionChoice; onOpened(): void }) {
  const m = t.tmuxSessions;
  const [sessions, setSessions] = useState<TmuxSession[] | null>(null);
  const [loading, setLoading] = useState(true);
  const [failure, setFailure] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [generation, setGeneration] = useState(0);
  const exampleRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    setLoading(true);
    setFailure(null);
    backendApi.listTmuxSessions(choice.sessionId).then(
      (list) => {
        if (!live) return;
        setSessions(list);
        setLoading(false);
      },
      (e: unknown) => {
        if (!live) return;
        const text = errorText(e);
        setFailure(tmuxErrorKind(text) === "unavailable" ? m.unavailable : `${m.listFailed} ${text.slice(0, TMUX_ERROR_CHARS)}`);
        setSessions(null);
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [choice.sessionId, generation, m]);

  function open(session: TmuxSession) {
    if (useTabStore.getState().openTmuxTab(choice.sessionId, session)) onOpened();
    else setNote(m.sourceClosed);
  }

  async function copyExample() {
    if (await copyToClipboard(TMUX_EXAMPLE)) {
      setNote(m.copied);
    } else {
      exampleRef.current?.focus();
      exampleRef.current?.select();
      setNote(m.selected);
    }
  }

  return (
    <section className="kx-tools-section" data-testid="session-tools-tmux">
      <div className="kx-tools-row">
        <p className="text-kx-text-2 flex-1">{m.description}</p>
        <button
          type="button"
          className="kx-tools-button"
          disabled={loading}
          onClick={() => setGeneration((g) => g + 1)}
          data-testid="tmux-refresh"
        >
          {m.refresh}
        </button>
      </div>
      {loading ? <p>{m.loading}</p> : null}
      {failure ? (
        <p className="kx-tools-error" role="alert" data-testid="tmux-error">
          {failure}
        </p>
      ) : null}
      {!loading && sessions && sessions.length > 0 ? (
        <ul className="flex flex-col gap-1" data-testid="tmux-list">
          {sessions.map((session) => {
            const label = tmuxSessionLabel(session);
            return (
              <li key={session.id} className="kx-tools-row" data-testid="tmux-item">
                <span className="font-mono flex-1">{label}</span>
                <button
                  type="button"
                  className="kx-tools-button"
                  aria-label={m.attachLabel(label)}
                  onClick={() => open(session)}
                  data-testid="tmux-attach"
                >
                  {m.attach}
                </button>
              </li>
            );
          })}
        </ul>
      ) : null}
      {!loading && sessions && sessions.length === 0 ? (
        <div className="flex flex-col gap-2" data-testid="tmux-empty">
          <p>{m.empty}</p>
          <div className="kx-tools-row">
            <input ref={exampleRef} className="kx-tools-input font-mono" readOnly value={TMUX_EXAMPLE} aria-label={m.example} />
            <button type="button" className="kx-tools-button" onClick={() => void copyExample()}>
              {m.copy}
            </button>
          </div>
        </div>
      ) : null}
      {note ? <p role="status">{note}</p> : null}
      <p className="text-kx-text-3">{m.detachHint}</p>
    </section>
  );
}
