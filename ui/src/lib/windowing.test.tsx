import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { mount, unmountAll } from "../test/render";
import { fixedRange, OVERSCAN_WAIT_MS, UNMEASURED_ITEMS, useQuietOverscan, variableRange } from "./windowing";

const view = (top: number, height: number) => ({ top, height, width: 300 });

describe("windowed lists", () => {
  it.each([
    ["unmeasured: the first screenfuls", 1000, view(0, 0), 0, 0, [0, UNMEASURED_ITEMS]],
    ["unmeasured, short list", 5, view(0, 0), 0, 0, [0, 5]],
    ["top", 1000, view(0, 300), 2, 0, [0, 12]],
    ["middle", 1000, view(3000, 300), 2, 0, [98, 112]],
    ["bottom", 1000, view(29700, 300), 2, 0, [988, 1000]],
    ["items start lower in the content", 1000, view(3000, 300), 0, 1000, [66, 77]],
    ["scrolled past the end (content shrank)", 10, view(9000, 300), 2, 0, [10, 10]],
    ["empty", 0, view(0, 300), 2, 0, [0, 0]],
  ] as const)("fixed heights: %s", (_name, count, viewport, overscan, offset, [first, last]) => {
    expect(fixedRange(count, 30, viewport, overscan, offset)).toEqual({ first, last });
  });

  // Items of heights 10, 20, 30, 40, 50: tops 0, 10, 30, 60, 100, end 150.
  const tops = [0, 10, 30, 60, 100, 150];
  it.each([
    ["the first item only", view(0, 5), 0, [0, 1]],
    ["an edge that only touches the next item leaves it out", view(0, 10), 0, [0, 1]],
    ["middle items", view(35, 30), 0, [2, 4]],
    ["overscan draws the neighbours", view(35, 30), 10, [1, 4]],
    ["a wide overscan reaches both ends", view(35, 30), 40, [0, 5]],
    ["the end", view(140, 100), 0, [4, 5]],
    ["below the end", view(400, 100), 0, [5, 5]],
    ["offset content", view(130, 20), 0, [4, 5]],
  ] as const)("varying heights: %s", (_name, viewport, overscan, [first, last]) => {
    expect(variableRange(tops, viewport, overscan)).toEqual({ first, last });
  });

  it("varying heights, unmeasured or empty", () => {
    expect(variableRange(tops, view(0, 0), 0)).toEqual({ first: 0, last: 5 });
    expect(variableRange([0], view(0, 100), 0)).toEqual({ first: 0, last: 0 });
  });
});

describe("the overscan of a list whose items change", () => {
  afterEach(() => {
    unmountAll();
    vi.useRealTimers();
  });

  function Overscan({ items }: { items: readonly string[] }) {
    return <output data-testid="overscan">{useQuietOverscan(items, 24)}</output>;
  }

  it("draws the items in view alone until the items stay unchanged for a while, and all of it at first", () => {
    vi.useFakeTimers();
    const first = ["a", "b"];
    const view = mount(<Overscan items={first} />);
    const overscan = () => Number(view.get("overscan").textContent);
    expect(overscan()).toBe(24);

    // Answers to keys typed faster than the wait: none of them draws beyond the viewport.
    const answers = [["a"], ["b"], []];
    for (const items of answers) {
      view.rerender(<Overscan items={items} />);
      expect(overscan()).toBe(0);
      act(() => vi.advanceTimersByTime(OVERSCAN_WAIT_MS - 1));
      expect(overscan()).toBe(0);
    }
    act(() => vi.advanceTimersByTime(1));
    expect(overscan()).toBe(24);
    // A render that keeps the items keeps the overscan; new items drop it again.
    view.rerender(<Overscan items={answers[2]} />);
    expect(overscan()).toBe(24);
    view.rerender(<Overscan items={[]} />);
    expect(overscan()).toBe(0);
  });
});
