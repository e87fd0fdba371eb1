import { afterEach, describe, expect, it, vi } from "vitest";
import { copyToClipboard, writeClipboard } from "./clipboard";

function clipboardThat(writeText: (text: string) => Promise<void>) {
  vi.spyOn(navigator, "clipboard", "get").mockReturnValue({ writeText } as unknown as Clipboard);
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("the clipboard writer", () => {
  it("writes the text and reports no failure", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    clipboardThat(writeText);
    expect(await writeClipboard("ssh-ed25519 AAAA k1")).toBeNull();
    expect(await copyToClipboard("second")).toBe(true);
    expect(writeText.mock.calls).toEqual([["ssh-ed25519 AAAA k1"], ["second"]]);
  });

  it.each([
    ["an error", new DOMException("Write permission denied.", "NotAllowedError"), "Write permission denied."],
    ["a text", "Clipboard busy", "Clipboard busy"],
  ])("gives the caller the text of a refusal carrying %s", async (_, refusal, text) => {
    clipboardThat(() => Promise.reject(refusal));
    expect(await writeClipboard("line")).toBe(text);
    expect(await copyToClipboard("line")).toBe(false);
  });

  it("fails with a text when there is no clipboard", async () => {
    vi.spyOn(navigator, "clipboard", "get").mockReturnValue(undefined as unknown as Clipboard);
    const failure = await writeClipboard("line");
    expect(typeof failure).toBe("string");
    expect(failure).not.toBe("");
    expect(await copyToClipboard("line")).toBe(false);
  });
});
