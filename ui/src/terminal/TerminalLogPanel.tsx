// The pane's log panel: the error, warning and other lines of the newest 600 buffer rows, newest
// first, with search, a severity filter, pausing, and a button that shows a line in the terminal.
// Its own lazily loaded chunk.

import type { Terminal } from "@xterm/xterm";
import { LocateFixed, Pause, Play, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useDictionary } from "../stores/useDictionary";
import { collectLogRows, LOG_SCAN_ROWS, LOG_VIEW_ROWS, locateLogRow, shownLogRows, splitLogSegments, type LogLevel, type LogRow } from "./terminalLogs";

export const PANEL_REFRESH_MS = 280;
const SEARCH_MAX = 120;

export interface TerminalLogPanelProps {
  terminal: Terminal;
  isVisible: boolean;
  onClose(): void;
  onLocate(): void;
}

export default function TerminalLogPanel({ terminal, isVisible, onClose, onLocate }: TerminalLogPanelProps) {
  const t = useDictionary();
  const l = t.terminalLogs;
  const [rows, setRows] = useState<LogRow[]>([]);
  const [alternate, setAlternate] = useState(false);
  const [paused, setPaused] = useState(false);
  const [moved, setMoved] = useState(false);
  const [level, setLevel] = useState<LogLevel>("all");
  const [search, setSearch] = useState("");
  const searchRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    searchRef.current?.focus();
  }, []);

  useEffect(() => {
    if (paused || !isVisible) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const refresh = () => {
      timer = null;
      setAlternate(terminal.buffer.active.type === "alternate");
      setRows(collectLogRows(terminal.buffer.normal, terminal.cols));
    };
    const schedule = () => {
      if (timer === null && document.visibilityState !== "hidden") timer = setTimeout(refresh, PANEL_REFRESH_MS);
    };
    refresh();
    const subscriptions = [terminal.onWriteParsed(schedule), terminal.onResize(schedule), terminal.buffer.onBufferChange(schedule)];
    document.addEventListener("visibilitychange", schedule);
    return () => {
      if (timer !== null) clearTimeout(timer);
      for (const subscription of subscriptions) subscription.dispose();
      document.removeEventListener("visibilitychange", schedule);
    };
  }, [terminal, paused, isVisible]);

  const { shown, matches } = shownLogRows(rows, level, search);
  const footer = moved ? l.moved : alternate ? l.alternate : l.recent(LOG_SCAN_ROWS);
  const levels: [LogLevel, string][] = [
    ["all", l.all],
    ["error", l.errors],
    ["warning", l.warnings],
  ];

  return (
    <div
      className="kx-log-panel"
      role="dialog"
      aria-label={l.title}
      onMouseDown={(event) => event.stopPropagation()}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          onClose();
        }
      }}
      data-testid="log-panel"
    >
      <div className="kx-log-toolbar">
        <span className="font-semibold">{l.title}</span>
        <input
          ref={searchRef}
          className="kx-field h-6 min-w-0 flex-1"
          placeholder={l.search}
          aria-label={l.search}
          maxLength={SEARCH_MAX}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          data-testid="log-search"
        />
        <select
          className="kx-select h-6"
          aria-label={l.level}
          value={level}
          onChange={(event) => setLevel(event.target.value as LogLevel)}
          data-testid="log-level"
        >
          {levels.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="kx-icon-btn h-6 w-6"
          title={paused ? l.resume : l.pause}
          aria-label={paused ? l.resume : l.pause}
          aria-pressed={paused}
          onClick={() => setPaused((value) => !value)}
          data-testid="log-pause"
        >
          {paused ? <Play size={12} aria-hidden /> : <Pause size={12} aria-hidden />}
        </button>
        <button type="button" className="kx-icon-btn h-6 w-6" title={l.close} aria-label={l.close} onClick={onClose} data-testid="log-close">
          <X size={12} aria-hidden />
        </button>
      </div>
      <ol className="kx-log-rows" data-testid="log-rows">
        {rows.length === 0 ? <li className="kx-log-note">{l.empty}</li> : shown.length === 0 ? <li className="kx-log-note">{l.noMatch}</li> : null}
        {shown.map((row) => (
          <li key={row.row} className={`kx-log-row${row.severity ? ` kx-log-${row.severity}` : ""}`} data-testid="log-row" data-severity={row.severity ?? ""}>
            <span className="kx-log-text">
              {splitLogSegments(row.text).map((segment, index) =>
                segment.severity ? (
                  <mark key={index} className={`kx-log-word-${segment.severity}`}>
                    {segment.text}
                  </mark>
                ) : (
                  <span key={index}>{segment.text}</span>
                ),
              )}
            </span>
            {alternate ? null : (
              <button
                type="button"
                className="kx-icon-btn h-5 w-5"
                title={l.locate}
                aria-label={l.locate}
                onClick={() => {
                  if (locateLogRow(terminal, row)) onLocate();
                  else setMoved(true);
                }}
                data-testid="log-locate"
              >
                <LocateFixed size={11} aria-hidden />
              </button>
            )}
          </li>
        ))}
      </ol>
      <div className="kx-log-footer" data-testid="log-footer">
        {footer}
        {matches > LOG_VIEW_ROWS ? ` · ${l.inView(LOG_VIEW_ROWS, matches)}` : ""}
      </div>
    </div>
  );
}
