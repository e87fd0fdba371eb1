import { describe, expect, it } from "vitest";
import { placePopover } from "./popoverPlacement";

describe("transfer popover placement", () => {
  it.each<[string, { top: number; bottom: number; right: number }, number, number, object]>([
    ["below a control near the top", { top: 40, bottom: 64, right: 900 }, 1200, 800, { left: 564, width: 336, top: 70, maxHeight: 350 }],
    ["above a control near the bottom of a short window", { top: 300, bottom: 324, right: 600 }, 1000, 400, { left: 264, bottom: 106, maxHeight: 284 }],
    ["below when both sides are tight but below is larger", { top: 100, bottom: 124, right: 600 }, 1000, 330, { top: 130, maxHeight: 190 }],
    ["held 8 pixels inside the left edge", { top: 40, bottom: 64, right: 100 }, 1200, 800, { left: 8 }],
    ["held inside the right edge", { top: 40, bottom: 64, right: 1300 }, 1200, 800, { left: 856 }],
    ["a narrow window shrinks the width", { top: 40, bottom: 64, right: 200 }, 200, 800, { left: 8, width: 184 }],
    ["a window narrower than the margins gives no width", { top: 40, bottom: 64, right: 10 }, 10, 800, { width: 0 }],
  ])("%s", (_name, control, width, height, expected) => {
    expect(placePopover(control, width, height)).toMatchObject(expected);
  });
});
