import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RemoteText } from "../../bridge";
import { useLocaleThemeStore } from "../../stores/localeThemeStore";
import { installFakeShell, type FakeShell, type SentCall } from "../../test/fakeShell";
import { click, flush, keyDown, mount, unmountAll } from "../../test/render";
import { RemoteTextEditor } from "./RemoteTextEditor";

const ok = (value: unknown) => JSON.stringify({ ok: value });
const err = (value: unknown) => JSON.stringify({ err: value });
const doc = (text: string, revision: string, more: Partial<RemoteText> = {}): RemoteText => ({
  text,
  revision,
  lineEndings: "lf",
  hasBom: false,
  readOnly: false,
  ...more,
});

let shell: FakeShell;
beforeEach(() => useLocaleThemeStore.getState().setLocale("en"));
afterEach(() => {
  unmountAll();
  shell?.remove();
});

function typeText(area: HTMLTextAreaElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function open(responder: (call: SentCall) => unknown, props: { onClose?: () => void; onSaved?: () => void } = {}) {
  shell = installFakeShell(responder);
  const view = mount(
    <RemoteTextEditor connId="c1" name="notes.txt" path="/srv/notes.txt" visible onClose={props.onClose ?? (() => {})} onSaved={props.onSaved} />,
  );
  await flush();
  return view;
}

describe("the remote text editor", () => {
  it("reads, reviews the diff, saves with the revision and keeps the previous version", async () => {
    const onSaved = vi.fn();
    const view = await open(
      (call) => (call.cmd === "read_remote_text" ? ok(doc("a\nb\nc\n", "r1")) : ok(doc("a\nx\nc\n", "r2"))),
      { onSaved },
    );
    expect(shell.calls[0]).toEqual({ cmd: "read_remote_text", args: { connId: "c1", path: "/srv/notes.txt" } });
    const area = view.get<HTMLTextAreaElement>("remote-editor-text");
    expect(area.value).toBe("a\nb\nc\n");
    expect(view.get("remote-editor-gutter").textContent).toBe("1\n2\n3\n4");
    expect(view.get<HTMLButtonElement>("remote-editor-review-changes").disabled).toBe(true);
    // Control+S on an unchanged draft does nothing.
    keyDown(area, "s", { ctrlKey: true });
    expect(view.byTestId("remote-editor-review")).toBeNull();

    typeText(area, "a\nx\nc\n");
    expect(view.get("remote-editor-status").textContent).toBe("UTF-8 · LF · Unsaved changes");
    keyDown(area, "s", { ctrlKey: true });
    const review = view.get("remote-editor-review");
    expect(document.activeElement).toBe(review);
    expect(view.get("remote-editor-diff-summary").textContent).toBe("1 removed · 1 added");
    const lines = [...document.querySelectorAll('[data-testid="remote-editor-diff-line"]')];
    expect(lines.map((l) => l.getAttribute("aria-label"))).toEqual(["Removed line 2", "Added line 2"]);
    expect(view.byTestId("remote-editor-note")).toBeNull();

    click(view.get("remote-editor-confirm"));
    await flush();
    expect(shell.calls[1]).toEqual({
      cmd: "save_remote_text",
      args: { connId: "c1", path: "/srv/notes.txt", revision: "r1", text: "a\nx\nc\n", encoding: null },
    });
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(view.get("remote-editor-status").textContent).toBe("UTF-8 · LF · Saved");
    expect(view.get("remote-editor-previous")).toBeTruthy();

    // Restoring sends the previous version with its own encoding, against the new revision.
    shell.respond(() => ok(doc("a\nb\nc\n", "r3")));
    click(view.get("remote-editor-previous"));
    expect(view.get("remote-editor-review").dataset.kind).toBe("restore");
    click(view.get("remote-editor-confirm"));
    await flush();
    expect(shell.calls[2]!.args).toMatchObject({ revision: "r2", text: "a\nb\nc\n", encoding: { lineEndings: "lf", hasBom: false } });
    expect(view.get("remote-editor-status").textContent).toBe("UTF-8 · LF · Previous version restored");
  });

  it("keeps the review and the draft when the server reports a conflict", async () => {
    const view = await open((call) => (call.cmd === "read_remote_text" ? ok(doc("one\n", "r1")) : err({ code: "conflict" })));
    typeText(view.get<HTMLTextAreaElement>("remote-editor-text"), "two\n");
    click(view.get("remote-editor-review-changes"));
    click(view.get("remote-editor-confirm"));
    await flush();
    expect(view.get("remote-editor-error-text").textContent).toBe(
      "The file changed or was removed on the server. Copy your edits before reopening it.",
    );
    expect(view.byTestId("remote-editor-review")).not.toBeNull();
    click(view.get("remote-editor-back"));
    expect(view.get<HTMLTextAreaElement>("remote-editor-text").value).toBe("two\n");
  });

  it("shows an io detail and a failed read without a text area", async () => {
    const view = await open(() => err({ code: "io", detail: "SFTP session ended" }));
    expect(view.get("remote-editor-error-text").textContent).toBe("Could not read or save the remote file.");
    expect(view.get("remote-editor-error-detail").textContent).toBe("SFTP session ended");
    expect(view.byTestId("remote-editor-text")).toBeNull();
    expect(view.byTestId("remote-editor-status")).toBeNull();
  });

  it("a read-only file has no buttons and a read-only text area", async () => {
    const view = await open(() => ok(doc("a\r\nb\n", "r1", { lineEndings: "mixed", readOnly: true })));
    expect(view.get<HTMLTextAreaElement>("remote-editor-text").readOnly).toBe(true);
    expect(view.get("remote-editor-status").textContent).toBe("UTF-8 · Mixed line endings · Read only");
    expect(view.byTestId("remote-editor-review-changes")).toBeNull();
  });

  it("asks before discarding a dirty draft; Escape steps back one level at a time", async () => {
    const onClose = vi.fn();
    const view = await open(() => ok(doc("a\n", "r1")), { onClose });
    const area = view.get<HTMLTextAreaElement>("remote-editor-text");
    typeText(area, "b\n");
    click(view.get("remote-editor-review-changes"));
    const escape = keyDown(view.get("remote-editor-review"), "Escape");
    // Keys stop at the editor.
    expect(escape.defaultPrevented).toBe(true);
    expect(view.byTestId("remote-editor-review")).toBeNull();
    keyDown(view.get("remote-editor-text"), "Escape");
    expect(view.get("remote-editor-discard")).toBeTruthy();
    keyDown(view.get("remote-editor-text"), "Escape");
    expect(view.byTestId("remote-editor-discard")).toBeNull();
    click(view.get("remote-editor-close"));
    click(view.get("remote-editor-discard"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("refuses a draft too large to write before any request", async () => {
    const view = await open(() => ok(doc("a\n", "r1", { lineEndings: "crlf" })));
    typeText(view.get<HTMLTextAreaElement>("remote-editor-text"), "a".repeat(512 * 1024 - 1) + "\n");
    click(view.get("remote-editor-review-changes"));
    expect(view.get("remote-editor-error-text").textContent).toBe("The editor supports files up to 512 KiB.");
    expect(view.byTestId("remote-editor-review")).toBeNull();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["read_remote_text"]);
  });

  it("keeps its draft while hidden and focuses its close button when shown again", async () => {
    shell = installFakeShell(() => ok(doc("a\n", "r1")));
    const props = { connId: "c1", name: "n", path: "/p", onClose: () => {} };
    const view = mount(<RemoteTextEditor {...props} visible />);
    await flush();
    typeText(view.get<HTMLTextAreaElement>("remote-editor-text"), "draft\n");
    view.rerender(<RemoteTextEditor {...props} visible={false} />);
    expect(view.byTestId("remote-editor")).toBeNull();
    view.rerender(<RemoteTextEditor {...props} visible />);
    expect(view.get<HTMLTextAreaElement>("remote-editor-text").value).toBe("draft\n");
    expect(document.activeElement).toBe(view.get("remote-editor-close"));
  });
});
