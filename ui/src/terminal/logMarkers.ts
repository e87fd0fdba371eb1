// Row markers: a thin coloured bar at the left of each visible row that reads as an error or a
// warning. Refreshes run at most once per 150 ms burst of output, scrolling or resizing, and only
// look at the rows in view, so heavy output costs one short scan per burst.

import type { IDecoration, IDisposable, IMarker, Terminal } from "@xterm/xterm";
import { LOG_LINE_CHARS, LOG_VIEW_ROWS, logSeverity, type LogSeverity } from "./terminalLogs";

export const MARKER_REFRESH_MS = 150;

export interface LogMarkers {
  setVisible(visible: boolean): void;
  dispose(): void;
}

interface Mark {
  severity: LogSeverity;
  marker: IMarker;
  decoration: IDecoration;
}

/** Buffer rows in view that want a marker, with their severity. */
export function wantedMarkers(terminal: Pick<Terminal, "buffer" | "rows" | "cols">): Map<number, LogSeverity> {
  const wanted = new Map<number, LogSeverity>();
  const buffer = terminal.buffer.active;
  if (buffer.type !== "normal") return wanted;
  const top = buffer.viewportY;
  const end = Math.min(buffer.length, top + Math.min(terminal.rows, LOG_VIEW_ROWS));
  const width = Math.min(terminal.cols, LOG_LINE_CHARS);
  for (let row = top; row < end; row += 1) {
    const text = buffer.getLine(row)?.translateToString(true, 0, width) ?? "";
    if (text === "") continue;
    const severity = logSeverity(text);
    if (severity) wanted.set(row, severity);
  }
  return wanted;
}

export function attachLogMarkers(terminal: Terminal, initiallyVisible: boolean): LogMarkers {
  let visible = initiallyVisible;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const marks = new Map<number, Mark>();

  const pageHidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

  const drop = (row: number) => {
    const mark = marks.get(row);
    if (!mark) return;
    marks.delete(row);
    mark.decoration.dispose();
    mark.marker.dispose();
  };
  const clear = () => {
    for (const row of [...marks.keys()]) drop(row);
  };

  const refresh = () => {
    timer = null;
    if (!visible || pageHidden()) {
      clear();
      return;
    }
    const wanted = wantedMarkers(terminal);
    // Marks follow their row as output scrolls: index them by where they stand now.
    const current = new Map<number, Mark>();
    for (const mark of marks.values()) {
      if (mark.marker.isDisposed || mark.marker.line < 0) {
        mark.decoration.dispose();
        mark.marker.dispose();
      } else current.set(mark.marker.line, mark);
    }
    marks.clear();
    for (const [row, mark] of current) {
      if (wanted.get(row) === mark.severity) marks.set(row, mark);
      else {
        mark.decoration.dispose();
        mark.marker.dispose();
      }
    }
    const buffer = terminal.buffer.active;
    const cursorRow = buffer.baseY + buffer.cursorY;
    for (const [row, severity] of wanted) {
      if (marks.has(row)) continue;
      const marker = terminal.registerMarker(row - cursorRow);
      if (!marker) continue;
      const decoration = terminal.registerDecoration({ marker, layer: "top", width: 1 });
      if (!decoration) {
        marker.dispose();
        continue;
      }
      decoration.onRender((element) => {
        if (element.dataset.logSeverity) return;
        element.dataset.logSeverity = severity;
        element.style.pointerEvents = "none";
        const colour = severity === "error" ? "var(--kx-rose-text)" : "var(--kx-amber-text)";
        element.style.boxShadow = `inset 2px 0 0 ${colour}`;
      });
      marks.set(row, { severity, marker, decoration });
    }
  };

  const schedule = () => {
    if (timer !== null || !visible || pageHidden()) return;
    timer = setTimeout(refresh, MARKER_REFRESH_MS);
  };

  const subscriptions: IDisposable[] = [
    terminal.onWriteParsed(schedule),
    terminal.onScroll(schedule),
    terminal.onResize(schedule),
    terminal.buffer.onBufferChange(schedule),
  ];
  document.addEventListener("visibilitychange", schedule);
  schedule();

  return {
    setVisible(next) {
      if (next === visible) return;
      visible = next;
      if (timer !== null) clearTimeout(timer);
      refresh();
    },
    dispose() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      for (const subscription of subscriptions) subscription.dispose();
      document.removeEventListener("visibilitychange", schedule);
      clear();
    },
  };
}
