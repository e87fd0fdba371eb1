import { beforeEach, describe, expect, it } from "vitest";
import { tabDotState, usePaneStatusStore } from "./paneStatus";

describe("tab dot state", () => {
  it.each([
    [[], null],
    [[undefined], null],
    [["connected", "connected"], "connected"],
    [["connected", "connecting"], "connecting"],
    [["connecting", "closed", "connected"], "closed"],
    [["connected", "error", "closed", undefined], "error"],
  ] as const)("panes %j show %j", (states, shown) => {
    expect(tabDotState(states)).toBe(shown);
  });
});

describe("pane status store", () => {
  beforeEach(() => usePaneStatusStore.setState({ states: {} }));

  it("keeps the last state of each pane and forgets a pane that goes", () => {
    const store = usePaneStatusStore.getState();
    store.set("a", "connecting");
    store.set("a", "error");
    store.set("b", "connected");
    expect(usePaneStatusStore.getState().states).toEqual({ a: "error", b: "connected" });
    const before = usePaneStatusStore.getState().states;
    store.set("b", "connected"); // no change, no new record for the subscribers
    expect(usePaneStatusStore.getState().states).toBe(before);
    store.remove("a");
    store.remove("missing");
    expect(usePaneStatusStore.getState().states).toEqual({ b: "connected" });
  });
});
