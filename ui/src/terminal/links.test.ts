import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { openExternalUrl } from "../bridge/window";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { linkActivator, linkToOpen } from "./links";

const plain = { ctrlKey: false, metaKey: false };
const ctrl = { ctrlKey: true, metaKey: false };
const meta = { ctrlKey: false, metaKey: true };

describe("linkToOpen", () => {
  it.each([
    [ctrl, "https://example.com/a?b=1", false, "https://example.com/a?b=1"],
    [ctrl, "http://10.0.0.1:8080/", false, "http://10.0.0.1:8080/"],
    [meta, "https://example.com", true, "https://example.com/"],
    // Without the platform's modifier a click only selects text.
    [plain, "https://example.com", false, null],
    [meta, "https://example.com", false, null],
    [ctrl, "https://example.com", true, null],
    // Only web addresses leave the terminal.
    [ctrl, "file:///etc/passwd", false, null],
    [ctrl, "javascript:alert(1)", false, null],
    [ctrl, "ssh://host", false, null],
    [ctrl, "tarnwick://open?profile=x", false, null],
    [ctrl, "not a url", false, null],
  ] as const)("opens a click %j on %s (macOS %s) as %s", (event, uri, mac, expected) => {
    expect(linkToOpen(event, uri, mac)).toBe(expected);
  });

  it("hands the checked address to the opener and ignores its failure", async () => {
    const open = vi.fn(async () => {
      throw new Error("no browser");
    });
    const activate = linkActivator(false, open);
    activate(ctrl, "https://example.com/x");
    activate(plain, "https://example.com/y");
    activate(ctrl, "javascript:alert(1)");
    await Promise.resolve();
    expect(open.mock.calls).toEqual([["https://example.com/x"]]);
  });
});

describe("openExternalUrl", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.remove());

  it("asks the backend to open a web address in the system browser", async () => {
    await openExternalUrl("https://example.com/docs");
    expect(shell.calls).toEqual([{ cmd: "plugin:opener|open_url", args: { url: "https://example.com/docs" } }]);
  });

  it.each(["javascript:alert(1)", "file:///etc/passwd", "data:text/html,hi", "mailto:a@b", ""])(
    "refuses %j without calling the backend",
    async (url) => {
      await expect(openExternalUrl(url)).rejects.toThrow();
      expect(shell.calls).toEqual([]);
    },
  );
});
