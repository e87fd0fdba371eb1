import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DockSide } from "../stores/tabStore";
import { DockDragController, TAB_ENTRY_ATTRIBUTE, type DockDragEnvironment } from "./dockDrag";
import { createDockStore, type DockTarget } from "./dockStore";
import { DOCK_PANE_ATTRIBUTE, DOCK_TAB_ATTRIBUTE, dockTargetAt, dragStarted, nearestSide } from "./dockTarget";

describe("nearestSide", () => {
  it.each([
    [0.1, 0.5, "left"],
    [0.9, 0.5, "right"],
    [0.5, 0.1, "top"],
    [0.5, 0.9, "bottom"],
    [0.3, 0.1, "top"],
    [0.1, 0.3, "left"],
    // Equally near the right and the bottom edge: the horizontal side wins.
    [0.9, 0.9, "right"],
    [0.2, 0.2, "left"],
    [0.5, 0.5, "right"],
  ] as const)("picks the side nearest to (%d, %d): %s", (x, y, side) => {
    expect(nearestSide(x, y)).toBe(side);
  });
});

describe("dragStarted", () => {
  it.each([
    [{ x: 5, y: 0 }, false],
    [{ x: 3, y: 4 }, false],
    [{ x: 6, y: 0 }, true],
    [{ x: 0, y: -6 }, true],
    [{ x: 5, y: 5 }, true],
  ])("moving to %j has started: %s", (point, expected) => {
    expect(dragStarted({ x: 0, y: 0 }, point)).toBe(expected);
  });
});

function box(tabId: string, paneId: string | null, rect = { left: 100, top: 100, width: 200, height: 100 }): HTMLElement {
  const element = document.createElement("div");
  element.setAttribute(DOCK_TAB_ATTRIBUTE, tabId);
  if (paneId !== null) element.setAttribute(DOCK_PANE_ATTRIBUTE, paneId);
  element.getBoundingClientRect = () => ({ ...rect, right: rect.left + rect.width, bottom: rect.top + rect.height, x: rect.left, y: rect.top, toJSON: () => ({}) });
  const inner = document.createElement("span");
  element.appendChild(inner);
  return inner;
}

describe("dockTargetAt", () => {
  const accepts = (id: string) => id !== "source";

  it("gives a strip entry's tab on the right", () => {
    expect(dockTargetAt(box("b", null), { x: 0, y: 0 }, accepts)).toEqual({ tabId: "b", side: "right" });
  });

  it.each([
    [{ x: 110, y: 150 }, "left"],
    [{ x: 290, y: 150 }, "right"],
    [{ x: 200, y: 105 }, "top"],
    [{ x: 200, y: 195 }, "bottom"],
    // The bottom-right corner at equal distance from both edges docks on the right.
    [{ x: 280, y: 190 }, "right"],
  ] as const)("gives a pane box and the side nearest to %j", (point, side) => {
    expect(dockTargetAt(box("b", "p1"), point, accepts)).toEqual({ tabId: "b", paneId: "p1", side });
  });

  it.each([
    ["nothing under the pointer", null],
    ["an element outside any target", document.createElement("div")],
    ["the dragged tab itself", box("source", "p1")],
    ["a box without size", box("b", "p1", { left: 0, top: 0, width: 0, height: 0 })],
  ])("gives no target for %s", (_name, element) => {
    expect(dockTargetAt(element, { x: 10, y: 10 }, accepts)).toBeNull();
  });
});

interface Harness {
  controller: DockDragController;
  env: DockDragEnvironment;
  dock: ReturnType<typeof createDockStore>;
  state: { active: string | null; tabs: string[]; dockable: Set<string> };
  docked: [string, string, DockSide, string | undefined][];
  deferred: (() => void)[];
  under: { element: Element | null };
}

function harness(): Harness {
  const dock = createDockStore();
  const state = { active: "a" as string | null, tabs: ["a", "b", "c"], dockable: new Set(["a", "b", "c"]) };
  const docked: Harness["docked"] = [];
  const deferred: (() => void)[] = [];
  const under = { element: null as Element | null };
  const env: DockDragEnvironment = {
    isDockable: (id) => state.dockable.has(id),
    tabExists: (id) => state.tabs.includes(id),
    activeTabId: () => state.active,
    setActiveTab: vi.fn((id: string | null) => {
      state.active = id;
    }),
    dock: (source, target, side, pane) => {
      docked.push([source, target, side, pane]);
      return true;
    },
    start: (id) => dock.getState().start(id),
    preview: (target: DockTarget | null) => dock.getState().preview(target),
    clear: () => dock.getState().clear(),
    hitTest: () => under.element,
    defer: (run) => deferred.push(run),
  };
  return { controller: new DockDragController(env), env, dock, state, docked, deferred, under };
}

function entry(tabId: string): HTMLElement {
  const element = document.createElement("div");
  element.setAttribute(TAB_ENTRY_ATTRIBUTE, tabId);
  element.setAttribute(DOCK_TAB_ATTRIBUTE, tabId);
  return element;
}

const press = (target: Element, x = 10, y = 10) => ({
  pointerId: 1,
  isPrimary: true,
  button: 0,
  clientX: x,
  clientY: y,
  target,
  preventDefault: () => {},
});
const move = (x: number, y: number, buttons = 1) => ({
  pointerId: 1,
  pointerType: "mouse",
  buttons,
  clientX: x,
  clientY: y,
  target: null,
  preventDefault: vi.fn(),
});
const release = (x: number, y: number) => ({ pointerId: 1, clientX: x, clientY: y, target: null, preventDefault: () => {} });

describe("DockDragController", () => {
  let h: Harness;
  beforeEach(() => {
    h = harness();
  });

  it("does not start before the pointer moved 6 pixels, so a short press stays a click", () => {
    h.controller.pointerDown(press(entry("b")));
    h.controller.pointerMove(move(15, 10));
    expect(h.dock.getState().sourceTabId).toBeNull();
    h.controller.pointerUp(release(15, 10));
    expect(h.docked).toEqual([]);
    expect(h.controller.wasJustDragged("b")).toBe(false);
  });

  it("starts after 6 pixels, previews a tab entry under the pointer, and docks on release", () => {
    h.controller.pointerDown(press(entry("b")));
    h.under.element = entry("c");
    const moved = move(30, 10);
    h.controller.pointerMove(moved);
    expect(moved.preventDefault).toHaveBeenCalled();
    expect(h.dock.getState()).toMatchObject({ sourceTabId: "b", target: { tabId: "c", side: "right" } });
    expect(h.state.active).toBe("c");

    h.under.element = box("c", "p9");
    h.controller.pointerUp(release(110, 150));
    expect(h.docked).toEqual([["b", "c", "left", "p9"]]);
    expect(h.dock.getState()).toMatchObject({ sourceTabId: null, target: null });
    expect(h.state.active).toBe("c");
    // The release must not also click the dragged tab; that ends with the event cycle.
    expect(h.controller.wasJustDragged("b")).toBe(true);
    h.deferred.forEach((run) => run());
    expect(h.controller.wasJustDragged("b")).toBe(false);
  });

  it("returns to the original tab when released outside any target after a preview", () => {
    h.controller.pointerDown(press(entry("b")));
    h.under.element = entry("c");
    h.controller.pointerMove(move(30, 10));
    h.under.element = null;
    h.controller.pointerUp(release(500, 500));
    expect(h.docked).toEqual([]);
    expect(h.state.active).toBe("a");
  });

  it("returns to the host overview when no tab was active at the start", () => {
    h.state.active = null;
    h.controller.pointerDown(press(entry("b")));
    h.under.element = entry("c");
    h.controller.pointerMove(move(30, 10));
    h.controller.blur();
    expect(h.state.active).toBeNull();
  });

  it("cancels on Escape without docking or activating a tab, and swallows the release", () => {
    h.controller.pointerDown(press(entry("b")));
    h.under.element = box("a", "p1");
    h.controller.pointerMove(move(130, 150));
    expect(h.dock.getState().target).toEqual({ tabId: "a", paneId: "p1", side: "left" });
    expect(h.controller.escape()).toBe(true);
    expect(h.dock.getState()).toMatchObject({ sourceTabId: null, target: null });
    h.controller.pointerMove(move(140, 150));
    expect(h.dock.getState().sourceTabId).toBeNull();
    h.controller.pointerUp(release(140, 150));
    expect(h.docked).toEqual([]);
    expect(h.env.setActiveTab).not.toHaveBeenCalled();
    expect(h.controller.wasJustDragged("b")).toBe(true);
  });

  it.each([
    ["a released mouse button", () => move(40, 10, 0)],
  ])("cancels on %s", (_name, next) => {
    h.controller.pointerDown(press(entry("b")));
    h.under.element = entry("c");
    h.controller.pointerMove(move(30, 10));
    h.controller.pointerMove(next());
    expect(h.dock.getState().sourceTabId).toBeNull();
    expect(h.state.active).toBe("a");
  });

  it("cancels when the source stops being dockable", () => {
    h.controller.pointerDown(press(entry("b")));
    h.controller.pointerMove(move(30, 10));
    h.state.dockable.delete("b");
    h.controller.pointerMove(move(40, 10));
    expect(h.dock.getState().sourceTabId).toBeNull();
  });

  it.each([
    ["a tab that is not dockable", () => entry("x"), {}],
    ["the close button of an entry", () => {
      const button = document.createElement("button");
      entry("b").appendChild(button);
      return button;
    }, {}],
    ["the right button", () => entry("b"), { button: 2 }],
    ["a second pointer", () => entry("b"), { isPrimary: false }],
  ])("does not start from %s", (_name, target, overrides) => {
    h.controller.pointerDown({ ...press(target()), ...overrides });
    h.controller.pointerMove(move(40, 10));
    expect(h.dock.getState().sourceTabId).toBeNull();
  });

  it("offers no target over the dragged tab's own panes or a tab that cannot take it", () => {
    h.state.dockable.delete("c");
    h.controller.pointerDown(press(entry("b")));
    h.under.element = box("b", "p2");
    h.controller.pointerMove(move(40, 10));
    expect(h.dock.getState().target).toBeNull();
    h.under.element = entry("c");
    h.controller.pointerMove(move(50, 10));
    expect(h.dock.getState().target).toBeNull();
    expect(h.state.active).toBe("a");
  });
});
