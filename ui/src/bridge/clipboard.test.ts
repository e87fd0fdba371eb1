import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { copyToClipboard, writeClipboard } from "./clipboard";

afterEach(() => {
  delete window.webkit;
});

describe("the clipboard writer", () => {
  it("hands the text to the shell's clipboard and reports no failure", async () => {
    const shell = installFakeShell();
    expect(await writeClipboard("ssh-ed25519 AAAA k1")).toBeNull();
    expect(await copyToClipboard("line one\nline two")).toBe(true);
    expect(shell.calls).toEqual([
      { cmd: "plugin:clipboard|write_text", args: { text: "ssh-ed25519 AAAA k1" } },
      { cmd: "plugin:clipboard|write_text", args: { text: "line one\nline two" } },
    ]);
  });

  it("gives the caller the shell's refusal as text", async () => {
    installFakeShell(() => JSON.stringify({ err: "The text is too large to copy" }));
    expect(await writeClipboard("line")).toBe("The text is too large to copy");
    expect(await copyToClipboard("line")).toBe(false);
  });

  it("fails with a text outside the shell, where there is no clipboard to reach", async () => {
    const failure = await writeClipboard("line");
    expect(typeof failure).toBe("string");
    expect(failure).not.toBe("");
    expect(await copyToClipboard("line")).toBe(false);
  });
});
