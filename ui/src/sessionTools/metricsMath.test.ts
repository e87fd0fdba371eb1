import { describe, expect, it } from "vitest";
import { chooseSession, sessionChoices, validForward } from "./sessionChoice";
import { addByPort, chartPoints, cpuPercentBetween, destinationLabel, metricPercent, pushHistory } from "./metricsMath";

const m = (total: number, idle: number) => ({
  cpuTotalTicks: total,
  cpuIdleTicks: idle,
  memoryTotalBytes: 1,
  memoryUsedBytes: 1,
  diskTotalBytes: 1,
  diskUsedBytes: 1,
});

describe("metric figures", () => {
  it.each([
    [1, 2, 50],
    [1, 200, 1], // 0.5 rounds up
    [1, 201, 0],
    [3, 2, 100],
    [-1, 2, 0],
    [5, 0, 0],
  ])("metricPercent(%d, %d) = %d", (used, total, expected) => expect(metricPercent(used, total)).toBe(expected));

  it("computes CPU use only from counters that moved forward consistently", () => {
    expect(cpuPercentBetween(m(100, 50), m(200, 75))).toBe(75);
    expect(cpuPercentBetween(m(100, 50), m(100, 50))).toBeUndefined();
    expect(cpuPercentBetween(m(100, 50), m(200, 40))).toBeUndefined();
    expect(cpuPercentBetween(m(100, 50), m(110, 70))).toBeUndefined();
  });

  it("draws charts in a 160 × 30 box from two points on", () => {
    expect(chartPoints([50])).toBeNull();
    expect(chartPoints([0, 100])).toBe("0,28 160,2");
    expect(chartPoints([0, 50, 150])).toBe("0,28 80,15 160,2");
  });

  it("writes destinations and histories", () => {
    expect(destinationLabel("::1", 22)).toBe("[::1]:22");
    expect(destinationLabel("db", 5432)).toBe("db:5432");
    expect(addByPort([{ localPort: 9 }, { localPort: 30 }], { localPort: 10 }).map((x) => x.localPort)).toEqual([9, 10, 30]);
    expect(pushHistory(Array.from({ length: 20 }, (_, i) => i), 99)).toHaveLength(20);
    expect(pushHistory([1], 2)).toEqual([1, 2]);
  });
});

describe("the session choice", () => {
  const panes = [
    { tabId: "t1", tabTitle: "Local", paneId: "p1", sessionId: "local", title: "sh", protocol: "local" as const },
    { tabId: "t2", tabTitle: "web", paneId: "p2", sessionId: "a", title: "web-1", protocol: "ssh" as const },
    { tabId: "t2", tabTitle: "web", paneId: "p3", sessionId: null, title: "web-2", protocol: "ssh" as const },
    { tabId: "t3", tabTitle: "db", paneId: "p4", sessionId: "b", title: "db-1", protocol: "ssh" as const },
    { tabId: "t3", tabTitle: "db", paneId: "p5", sessionId: "c", title: "tmux", protocol: "ssh" as const },
    { tabId: "t4", tabTitle: "tmux · demo", paneId: "p6", sessionId: "d", title: "tmux · demo", protocol: "ssh" as const },
  ];
  const choices = sessionChoices(panes);

  it("lists SSH panes with a session as tab · pane, a title that both share once", () => {
    expect(choices.map((c) => c.label)).toEqual(["web · web-1", "db · db-1", "db · tmux", "tmux · demo"]);
  });

  it("prefers the picked session, then the active pane, the active tab, the first", () => {
    expect(chooseSession(choices, "c", { id: "t2", activePaneId: "p2" })?.sessionId).toBe("c");
    expect(chooseSession(choices, "gone", { id: "t3", activePaneId: "p5" })?.sessionId).toBe("c");
    expect(chooseSession(choices, null, { id: "t3", activePaneId: "p9" })?.sessionId).toBe("b");
    expect(chooseSession(choices, null, { id: "t1", activePaneId: "p1" })?.sessionId).toBe("a");
    expect(chooseSession([], null, null)).toBeNull();
  });

  it.each([
    ["", "127.0.0.1", "22", true],
    ["0", "db", "1", true],
    ["65536", "db", "22", false],
    ["", "db", "0", false],
    ["", "   ", "22", false],
    ["", "x".repeat(254), "22", false],
    ["1.5", "db", "22", false],
  ])("forward form %s %s %s valid: %s", (local, host, remote, ok) => expect(validForward(local, host, remote)).toBe(ok));
});
