import { describe, expect, it } from "vitest";
import { clampSidebarWidth, sidebarBounds, sidebarValueText } from "./sidebarLayout";

describe("sidebarBounds", () => {
  it.each<[number, number, { width: number; min: number; max: number }]>([
    [1000, 0.65, { width: 440, min: 220, max: 440 }],
    [400, 0.65, { width: 220, min: 220, max: 220 }],
    [400, 0.04, { width: 220, min: 220, max: 220 }],
    [1280, 0.185, { width: 237, min: 220, max: 460 }],
    [2000, 0.185, { width: 370, min: 220, max: 460 }],
    [2000, 0.65, { width: 460, min: 220, max: 460 }],
    [1000, 0.04, { width: 220, min: 220, max: 440 }],
    [1001, 0.3, { width: 300, min: 220, max: 440 }],
  ])("a %d px row at %d", (row, ratio, expected) => {
    expect(sidebarBounds(row, ratio)).toEqual(expected);
  });

  it("keeps a requested width within the bounds", () => {
    const bounds = sidebarBounds(1000, 0.3);
    expect(clampSidebarWidth(100, bounds)).toBe(220);
    expect(clampSidebarWidth(999, bounds)).toBe(440);
    expect(clampSidebarWidth(300.4, bounds)).toBe(300);
  });

  it("describes the width with its share of the row", () => {
    expect(sidebarValueText(250, 1000)).toBe("250 px (25%)");
  });
});
