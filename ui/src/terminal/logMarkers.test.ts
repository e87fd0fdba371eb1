import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Terminal } from "@xterm/xterm";
import { attachLogMarkers, MARKER_FLOOD_MS, MARKER_REFRESH_MS } from "./logMarkers";

const none = { dispose() {} };

// Just enough of a terminal for the markers: a normal buffer of text rows, the events they follow,
// and markers and decorations that count what was placed.
function fakeTerminal(lines: string[], rows = 5) {
  const parsed: (() => void)[] = [];
  const counts = { scans: 0, decorations: 0 };
  const buffer = {
    type: "normal",
    viewportY: 0,
    baseY: 0,
    cursorY: 0,
    get length() {
      return lines.length;
    },
    getLine(row: number) {
      if (row === buffer.viewportY) counts.scans += 1;
      return { translateToString: () => lines[row] ?? "" };
    },
  };
  const terminal = {
    rows,
    cols: 80,
    buffer: { active: buffer, onBufferChange: () => none },
    onWriteParsed(listener: () => void) {
      parsed.push(listener);
      return none;
    },
    onScroll: () => none,
    onResize: () => none,
    registerMarker: (offset: number) => ({ line: offset, isDisposed: false, dispose() {} }),
    registerDecoration() {
      counts.decorations += 1;
      return { onRender() {}, dispose() {} };
    },
  };
  const output = () => parsed.forEach((listener) => listener());
  return { terminal: terminal as unknown as Terminal, counts, output };
}

describe("log markers", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it("marks the error and warning rows in view shortly after output settles", () => {
    const { terminal, counts, output } = fakeTerminal(["ok", "build ERROR here", "all fine", "WARNING: old"]);
    const markers = attachLogMarkers(terminal, true);
    vi.advanceTimersByTime(MARKER_REFRESH_MS);
    const scansBefore = counts.scans;
    expect(counts.decorations).toBe(2);

    output();
    vi.advanceTimersByTime(MARKER_REFRESH_MS - 1);
    expect(counts.scans).toBe(scansBefore);
    vi.advanceTimersByTime(1);
    expect(counts.scans).toBe(scansBefore + 1);
    markers.dispose();
  });

  it("looks at a flood of output about once a second, and once more when it stops", () => {
    const { terminal, counts, output } = fakeTerminal(["a", "b", "c"]);
    const markers = attachLogMarkers(terminal, true);
    vi.advanceTimersByTime(MARKER_REFRESH_MS);
    const scansBefore = counts.scans;

    const floodMs = 2.5 * MARKER_FLOOD_MS;
    for (let t = 0; t < floodMs; t += 20) {
      output();
      vi.advanceTimersByTime(20);
    }
    const duringFlood = counts.scans - scansBefore;
    // Markers still follow a long flood, but not at the pace of every pause in the output.
    expect(duringFlood).toBeGreaterThanOrEqual(2);
    expect(duringFlood).toBeLessThanOrEqual(Math.floor(floodMs / MARKER_FLOOD_MS));

    vi.advanceTimersByTime(MARKER_REFRESH_MS);
    expect(counts.scans - scansBefore).toBe(duringFlood + 1);
    vi.advanceTimersByTime(10 * MARKER_FLOOD_MS);
    expect(counts.scans - scansBefore).toBe(duringFlood + 1);
    markers.dispose();
  });

  it("does no work while switched off or hidden", () => {
    const { terminal, counts, output } = fakeTerminal(["ERROR"]);
    const markers = attachLogMarkers(terminal, false);
    output();
    vi.advanceTimersByTime(10 * MARKER_FLOOD_MS);
    expect(counts.scans).toBe(0);
    markers.setVisible(true);
    expect(counts.decorations).toBe(1);
    markers.dispose();
  });
});
