import { describe, expect, it } from "vitest";
import { COMPOSE_HISTORY_LIMIT, emptyHistory, newer, older, remember } from "./composeHistory";

describe("compose history", () => {
  it("keeps 40 entries, newest first, and moves a resent command to the top", () => {
    let history = emptyHistory;
    for (let i = 0; i < 45; i += 1) history = remember(history, `cmd ${i}`);
    expect(history.entries).toHaveLength(COMPOSE_HISTORY_LIMIT);
    expect(history.entries[0]).toBe("cmd 44");
    expect(history.entries.at(-1)).toBe("cmd 5");
    history = remember(history, "cmd 10");
    expect(history.entries[0]).toBe("cmd 10");
    expect(history.entries.filter((entry) => entry === "cmd 10")).toHaveLength(1);
    expect(remember(history, "   ").entries).toEqual(history.entries);
  });

  it("browses up to the oldest and back down to the unsent text", () => {
    let history = remember(remember(remember(emptyHistory, "a"), "b"), "c");
    const steps: string[] = [];
    for (let i = 0; i < 4; i += 1) {
      const step = older(history, "draft")!;
      history = step.history;
      steps.push(step.text);
    }
    expect(steps).toEqual(["c", "b", "a", "a"]);
    for (let step = newer(history); step; step = newer(history)) {
      history = step.history;
      steps.push(step.text);
    }
    expect(steps.slice(4)).toEqual(["b", "c", "draft"]);
    expect(history.position).toBe(-1);
    expect(older(emptyHistory, "x")).toBeNull();
    expect(newer(emptyHistory)).toBeNull();
  });
});
