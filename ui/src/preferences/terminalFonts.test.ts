import { afterEach, describe, expect, it, vi } from "vitest";
import { fontCssFamily, isTerminalFontId, loadTerminalFont, TERMINAL_FONTS } from "./terminalFonts";

describe("terminal fonts", () => {
  it("lists the eight fonts in order", () => {
    expect(TERMINAL_FONTS.map((font) => font.id)).toEqual([
      "jetbrains-mono",
      "sf-mono",
      "cascadia-code",
      "fira-code",
      "menlo",
      "consolas",
      "monaco",
      "system-mono",
    ]);
  });

  it.each([
    ["jetbrains-mono", '"JetBrains Mono", "SF Mono", Menlo, "Cascadia Mono", Consolas, monospace'],
    ["sf-mono", '"SF Mono", ui-monospace, Menlo, Monaco, Consolas, monospace'],
    ["cascadia-code", '"Cascadia Code", "Cascadia Mono", "SF Mono", Consolas, monospace'],
    ["fira-code", '"Fira Code", "JetBrains Mono", "SF Mono", Menlo, monospace'],
    ["system-mono", 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", monospace'],
    ["unknown", '"JetBrains Mono", "SF Mono", Menlo, "Cascadia Mono", Consolas, monospace'],
    ["", '"JetBrains Mono", "SF Mono", Menlo, "Cascadia Mono", Consolas, monospace'],
  ])("writes the CSS family list of %j", (id, css) => {
    expect(fontCssFamily(id)).toBe(css);
  });

  it.each([
    ["menlo", true],
    ["Menlo", false],
    ["constructor", false],
  ])("knows whether %j is a font id", (id, known) => {
    expect(isTerminalFontId(id)).toBe(known);
  });
});

describe("loadTerminalFont", () => {
  const original = Object.getOwnPropertyDescriptor(document, "fonts");
  afterEach(() => {
    if (original) Object.defineProperty(document, "fonts", original);
    else delete (document as { fonts?: unknown }).fonts;
  });

  function fakeFonts(load: (font: string) => Promise<unknown>) {
    const fonts = { load: vi.fn(load) };
    Object.defineProperty(document, "fonts", { value: fonts, configurable: true });
    return fonts;
  }

  it("loads each weight of a bundled font at the given size", async () => {
    const fonts = fakeFonts(async () => []);
    await loadTerminalFont("fira-code", 15, [400, 700]);
    expect(fonts.load.mock.calls.map(([font]) => font)).toEqual(['400 15px "Fira Code"', '700 15px "Fira Code"']);
  });

  it("does not try to load a system font", async () => {
    const fonts = fakeFonts(async () => []);
    await loadTerminalFont("menlo");
    expect(fonts.load).not.toHaveBeenCalled();
  });

  it("resolves even when a face fails to load", async () => {
    fakeFonts(async () => {
      throw new Error("network");
    });
    await expect(loadTerminalFont("jetbrains-mono")).resolves.toBeUndefined();
  });
});
