import { describe, expect, it } from "vitest";
import { TERMINAL_PALETTES } from "../preferences/terminalPalettes";
import { filterPalettes, scrollbackLabel } from "./paletteFilter";

describe("filterPalettes", () => {
  it.each([
    ["all", "", Object.keys(TERMINAL_PALETTES).length],
    ["dark", "", Object.values(TERMINAL_PALETTES).filter((p) => p.mode === "dark").length],
    ["light", "", Object.values(TERMINAL_PALETTES).filter((p) => p.mode === "light").length],
  ] as const)("mode %s keeps only that mode", (mode, search, count) => {
    const ids = filterPalettes(TERMINAL_PALETTES, mode, search);
    expect(ids).toHaveLength(count);
    if (mode !== "all") expect(ids.every((id) => TERMINAL_PALETTES[id]!.mode === mode)).toBe(true);
  });

  it("matches name or id case-insensitively after trimming", () => {
    expect(filterPalettes(TERMINAL_PALETTES, "all", "  TOKYO ")).toContain("tokyo-night");
    expect(filterPalettes(TERMINAL_PALETTES, "all", "tokyo-n")).toEqual(["tokyo-night"]);
    expect(filterPalettes(TERMINAL_PALETTES, "light", "tokyo night")).toEqual([]);
    expect(filterPalettes(TERMINAL_PALETTES, "all", "zz-no-such")).toEqual([]);
  });
});

describe("scrollbackLabel", () => {
  it.each([
    [2000, "2K"],
    [30000, "30K"],
    [500, "500"],
  ])("%i is %s", (value, label) => expect(scrollbackLabel(value)).toBe(label));
});
