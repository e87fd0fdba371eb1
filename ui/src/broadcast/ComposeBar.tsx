// The compose bar under the panes: a command line typed once and sent to every broadcast target
// with Enter, the live-sync switch, the scope and target picker, and Ctrl+C and clear shortcuts.

import { Check, Radio, Users, X } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { backendApi } from "../bridge";
import { errorText } from "../bridge/errors";
import { useDictionary } from "../stores/useDictionary";
import { useTabStore } from "../stores/tabStore";
import { broadcastTargets, broadcastTargetSessions, listPanes, type BroadcastScope } from "../models/tabModel";
import "./bars.css";
import { emptyHistory, newer, older, remember, type ComposeHistory } from "./composeHistory";

const encoder = new TextEncoder();

export interface BroadcastSender {
  broadcastWriteSessions(sessionIds: readonly string[], bytes: Uint8Array): Promise<number>;
}

export type SendOutcome = { reached: number; status: string | null };

/**
 * One send to the target sessions: the count reached, and the status to show (partial or failed).
 */
export async function sendToTargets(
  api: BroadcastSender,
  sessions: readonly string[],
  text: string,
  texts: { dispatchPartial(count: number, total: number): string; dispatchFailed(error: string): string },
): Promise<SendOutcome> {
  if (sessions.length === 0) return { reached: 0, status: null };
  try {
    const reached = await api.broadcastWriteSessions(sessions, encoder.encode(text));
    if (reached < sessions.length) return { reached, status: texts.dispatchPartial(reached, sessions.length) };
    return { reached, status: null };
  } catch (error) {
    return { reached: 0, status: texts.dispatchFailed(errorText(error)) };
  }
}

export default function ComposeBar() {
  const t = useDictionary();
  const tabs = useTabStore((state) => state.tabs);
  const activeTabId = useTabStore((state) => state.activeTabId);
  const enabled = useTabStore((state) => state.broadcastEnabled);
  const scope = useTabStore((state) => state.broadcastScope);
  const selected = useTabStore((state) => state.broadcastSelectedPaneIds);
  const open = useTabStore((state) => state.composeBarOpen);
  const store = useTabStore.getState;

  const [text, setText] = useState("");
  const [history, setHistory] = useState<ComposeHistory>(emptyHistory);
  const [sending, setSending] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const textRef = useRef(text);
  textRef.current = text;
  const sendingRef = useRef(false);
  const pickerRef = useRef<HTMLDivElement>(null);

  const panes = listPanes(tabs);
  const targets = broadcastTargets({ tabs, activeTabId, broadcastScope: scope, broadcastSelectedPaneIds: selected });
  const sessions = broadcastTargetSessions(targets);
  const targetIds = new Set(targets.map((pane) => pane.paneId));

  useEffect(() => {
    if (!pickerOpen) return;
    const onDown = (event: MouseEvent) => {
      if (pickerRef.current && !pickerRef.current.contains(event.target as Node)) setPickerOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [pickerOpen]);

  if (activeTabId === null || !(enabled || open) || panes.length === 0) return null;

  const send = async (payload: string): Promise<number> => {
    if (sendingRef.current || sessions.length === 0) return 0;
    sendingRef.current = true;
    setSending(true);
    setStatus(null);
    try {
      const outcome = await sendToTargets(backendApi, sessions, payload, t.broadcast);
      setStatus(outcome.status);
      return outcome.reached;
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  const submit = async () => {
    const typed = text;
    const reached = await send(`${typed}\r`);
    if (reached === 0) return;
    setHistory((current) => remember(current, typed));
    if (textRef.current === typed) setText("");
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void submit();
    } else if (event.key === "ArrowUp") {
      const step = older(history, text);
      if (!step) return;
      event.preventDefault();
      setHistory(step.history);
      setText(step.text);
    } else if (event.key === "ArrowDown") {
      const step = newer(history);
      if (!step) return;
      event.preventDefault();
      setHistory(step.history);
      setText(step.text);
    } else if (event.key === "Escape" && pickerOpen) {
      event.preventDefault();
      setPickerOpen(false);
    }
  };

  const blocked = sending || sessions.length === 0;
  const scopes: [BroadcastScope, string][] = [
    ["all-tabs", t.broadcast.scopeAll],
    ["current-tab", t.broadcast.scopeTab],
    ["custom", t.broadcast.scopeCustom],
  ];

  return (
    <div className={`kx-compose-bar${enabled ? " kx-compose-live" : ""}`} data-testid="compose-bar" data-live={enabled}>
      <div className="kx-compose-row">
        <button
          type="button"
          className={`kx-text-btn h-7 px-2${enabled ? " kx-compose-live-toggle" : ""}`}
          aria-pressed={enabled}
          onClick={() => store().setBroadcastEnabled(!enabled)}
          data-testid="compose-live-toggle"
        >
          <Radio size={13} aria-hidden className={enabled ? "animate-pulse" : undefined} />
          {enabled ? t.broadcast.liveSyncOn : t.broadcast.toggleLiveSync}
        </button>
        <div className="kx-compose-scopes" role="radiogroup">
          {scopes.map(([value, label]) => (
            <button
              key={value}
              type="button"
              role="radio"
              aria-checked={scope === value}
              className="kx-text-btn h-7 px-2"
              onClick={() => {
                store().setBroadcastScope(value);
                if (value === "custom") setPickerOpen(true);
              }}
              data-testid={`compose-scope-${value}`}
            >
              {label}
            </button>
          ))}
        </div>
        <div className="relative" ref={pickerRef}>
          <button
            type="button"
            className="kx-text-btn h-7 px-2"
            aria-expanded={pickerOpen}
            onClick={() => setPickerOpen((shown) => !shown)}
            data-testid="compose-targets"
          >
            <Users size={13} aria-hidden />
            {t.broadcast.targetCount(targets.length)}
            <span className="kx-compose-reach" data-testid="compose-session-count">
              {t.broadcast.sessionCount(sessions.length)}
            </span>
          </button>
          {pickerOpen ? (
            <div className="kx-compose-picker" role="dialog" aria-label={t.broadcast.selectTargetsTitle} data-testid="compose-picker">
              <div className="kx-compose-picker-title">{t.broadcast.selectTargetsTitle}</div>
              <div className="flex gap-1">
                <button type="button" className="kx-text-btn h-6 px-2" onClick={() => store().selectBroadcastPanes(panes.map((p) => p.paneId))}>
                  {t.broadcast.selectAll}
                </button>
                <button
                  type="button"
                  className="kx-text-btn h-6 px-2"
                  onClick={() => store().selectBroadcastPanes(panes.filter((p) => p.protocol === "ssh").map((p) => p.paneId))}
                >
                  {t.broadcast.selectSshOnly}
                </button>
                <button type="button" className="kx-text-btn h-6 px-2" onClick={() => store().selectBroadcastPanes([])}>
                  {t.broadcast.clearAll}
                </button>
              </div>
              <ul className="kx-compose-picker-list">
                {panes.map((pane) => (
                  <li key={pane.paneId}>
                    <button
                      type="button"
                      role="menuitemcheckbox"
                      aria-checked={targetIds.has(pane.paneId)}
                      className="kx-compose-picker-row"
                      onClick={() => store().toggleBroadcastPaneSelection(pane.paneId)}
                      data-testid="compose-picker-row"
                      data-pane-id={pane.paneId}
                    >
                      <span className="kx-compose-check">{targetIds.has(pane.paneId) ? <Check size={12} aria-hidden /> : null}</span>
                      <span className="truncate">{pane.title}</span>
                      <span className="truncate text-kx-text-3">{pane.subtitle || pane.tabTitle}</span>
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
        </div>
        <button type="button" className="kx-text-btn h-7 px-2" disabled={blocked} onClick={() => void send("\u0003")} data-testid="compose-ctrl-c">
          {t.broadcast.sendCtrlC}
        </button>
        <button type="button" className="kx-text-btn h-7 px-2" disabled={blocked} onClick={() => void send("clear\r")} data-testid="compose-clear">
          {t.broadcast.sendClear}
        </button>
        <button
          type="button"
          className="kx-text-btn ml-auto h-7 px-2"
          onClick={() => {
            store().setBroadcastEnabled(false);
            store().setComposeBarOpen(false);
          }}
          data-testid="compose-close"
        >
          <X size={13} aria-hidden />
          {t.broadcast.closeBar}
        </button>
      </div>
      <form
        className="kx-compose-row"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <span className="kx-compose-prompt" aria-hidden>
          $
        </span>
        <input
          className="kx-field h-7 min-w-0 flex-1 font-mono"
          value={text}
          aria-label={t.broadcast.composeLabel}
          placeholder={sessions.length > 0 ? t.broadcast.placeholder : t.broadcast.noConnectedTargets}
          spellCheck={false}
          autoComplete="off"
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
          data-testid="compose-input"
        />
        <button type="submit" className="kx-btn kx-btn-primary h-7 px-3" disabled={blocked} data-testid="compose-send">
          {t.broadcast.sendEnter}
        </button>
      </form>
      {status ? (
        <div className="kx-compose-status" role="alert" data-testid="compose-status">
          {status}
        </div>
      ) : null}
    </div>
  );
}
