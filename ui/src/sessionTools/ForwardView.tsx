// The session tools' forwards view: local port forwards and SOCKS5 proxies on the chosen session,
// a form to start each, and a stop button and last error for every running one. While any runs,
// the lists are read again every few seconds.

import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import { errorText } from "../bridge/errors";
import { sessionToolsApi } from "../bridge/sessionToolsApi";
import type { LocalForwardInfo, SocksProxyInfo } from "../bridge/types";
import type { LocaleDictionary } from "../i18n/dictionary";
import { SOCKS_HINT, SOCKS_START } from "./labels";
import { addByPort, destinationLabel } from "./metricsMath";
import { validForward } from "./sessionChoice";

const RELOAD_MS = 3_000;

export function ForwardView({ t, sessionId }: { t: LocaleDictionary; sessionId: string }) {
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
