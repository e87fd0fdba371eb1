// Row markers: a thin coloured bar at the left of each visible row that reads as an error or a
// warning. A refresh only looks at the rows in view, and waits for output, scrolling or resizing to
// pause: while output keeps streaming the rows it would mark scroll away at once, and every marker
// placed or removed makes xterm redraw and track one more row, so a flood is looked at about once a
// second instead of several times a second.

import type { IDecoration, IDisposable, IMarker, Terminal } from "@xterm/xterm";
import { LOG_LINE_CHARS, LOG_VIEW_ROWS, logSeverity, type LogSeverity } from "./terminalLogs";

export const MARKER_REFRESH_MS = 150;
/** While changes keep coming, a refresh waits at most this long after the first of them. */
export const MARKER_FLOOD_MS = 1000;

/** When a refresh covering changes from `firstChange` to `lastChange` is due (milliseconds). */
export function refreshDue(firstChange: number, lastChange: number): number {
  return Math.min(lastChange + MARKER_REFRESH_MS, firstChange + MARKER_FLOOD_MS);
}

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
  // The first and the latest change the pending refresh covers.
  let firstChange = 0;
  let lastChange = 0;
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

  // Called for every parsed write and scroll step: it only notes the time, and the timer re-arms
  // itself when a later change pushed the refresh back.
  const schedule = () => {
    if (!visible || pageHidden()) return;
    lastChange = Date.now();
    if (timer !== null) return;
    firstChange = lastChange;
    timer = setTimeout(fire, MARKER_REFRESH_MS);
  };
  const fire = () => {
    const wait = refreshDue(firstChange, lastChange) - Date.now();
    if (wait > 0) timer = setTimeout(fire, wait);
    else refresh();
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
