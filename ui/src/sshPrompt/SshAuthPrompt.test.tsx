import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SSH_AUTH_DISMISS_EVENT, SSH_AUTH_PROMPT_EVENT } from "../bridge";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { deliver, eventRecord, installFakeShell, type FakeShell } from "../test/fakeShell";
import { click, flush, keyDown, mount, typeValue, unmountAll } from "../test/render";
import { dismissPrompt, enqueuePrompt, readPromptRequest, usePromptQueue, type PromptRequest } from "./promptQueue";
import { SshAuthPromptHost } from "./SshAuthPrompt";

function request(id: string, change: Partial<PromptRequest> = {}): PromptRequest {
  return {
    id,
    host: "127.0.0.1",
    port: 22,
    username: "ops",
    hop: 1,
    total: 1,
    name: "",
    instructions: "",
    prompts: [{ text: "Password: ", echo: false }],
    ...change,
  };
}

const type = typeValue;

const answers = () => [...document.querySelectorAll<HTMLInputElement>('[data-testid="ssh-auth-prompt-answer"]')];

describe("prompt queue", () => {
  it("appends new ids in order and ignores a repeated one", () => {
    let queue = enqueuePrompt([], request("a"));
    queue = enqueuePrompt(queue, request("b"));
    queue = enqueuePrompt(queue, request("a", { name: "again" }));
    expect(queue.map((entry) => [entry.id, entry.name])).toEqual([
      ["a", ""],
      ["b", ""],
    ]);
    expect(dismissPrompt(queue, "a").map((entry) => entry.id)).toEqual(["b"]);
    expect(dismissPrompt(queue, "zzz")).toHaveLength(2);
  });

  it.each([
    [null, null],
    ["a", null],
    [{ id: "" }, null],
    [{ id: 7 }, null],
    [
      { id: "p", host: "h", port: "x", prompts: [{ text: "Code", echo: true }, "junk", { echo: "yes" }] },
      { id: "p", host: "h", port: 22, username: "", hop: 1, total: 1, name: "", instructions: "", prompts: [{ text: "Code", echo: true }, { text: "", echo: false }] },
    ],
  ])("reads the event payload %j", (payload, expected) => {
    expect(readPromptRequest(payload)).toEqual(expected);
  });
});

describe("prompt dialog", () => {
  let shell: FakeShell;
  let reply: unknown;

  beforeEach(() => {
    reply = { ok: null };
    shell = installFakeShell(() => JSON.stringify(reply));
    useLocaleThemeStore.getState().setLocale("en");
    usePromptQueue.getState().clear();
  });

  afterEach(() => {
    unmountAll();
    shell.remove();
  });

  async function showHost() {
    const view = mount(<SshAuthPromptHost />);
    await flush();
    return view;
  }

  it("shows the first of two prompts with the waiting count, then the second with empty fields", async () => {
    const view = await showHost();
    act(() => deliver([eventRecord(SSH_AUTH_PROMPT_EVENT, request("a", { hop: 2, total: 3, host: "fe80::1", port: 2200 }))]));
    act(() => deliver([eventRecord(SSH_AUTH_PROMPT_EVENT, request("b", { prompts: [{ text: "", echo: true }] }))]));
    act(() => deliver([eventRecord(SSH_AUTH_PROMPT_EVENT, request("a"))]));
    expect(view.get("ssh-auth-prompt-account").textContent).toBe("ops@[fe80::1]:2200");
    expect(view.get("ssh-auth-prompt-hop").textContent).toBe("Hop 2 of 3");
    expect(view.get("ssh-auth-prompt-pending").textContent).toBe("2 authentication requests waiting");
    expect(answers()[0]!.type).toBe("password");
    type(answers()[0]!, "secret");

    act(() => deliver([eventRecord(SSH_AUTH_DISMISS_EVENT, "a")]));
    expect(view.byTestId("ssh-auth-prompt-hop")).toBeNull();
    expect(view.byTestId("ssh-auth-prompt-pending")).toBeNull();
    expect(answers()[0]!.type).toBe("text");
    expect(answers()[0]!.value).toBe("");
    expect(view.get("ssh-auth-prompt").textContent).toContain("Response 1");

    act(() => deliver([eventRecord(SSH_AUTH_DISMISS_EVENT, "b")]));
    expect(view.byTestId("ssh-auth-prompt")).toBeNull();
  });

  it("shows the server's name and instructions as text, never as markup", async () => {
    const view = await showHost();
    const name = "<img src=x onerror=alert(1)>";
    act(() => deliver([eventRecord(SSH_AUTH_PROMPT_EVENT, request("a", { name, instructions: "line 1\n<b>line 2</b>" }))]));
    const info = view.get("ssh-auth-prompt-info");
    expect(info.querySelector("img, b")).toBeNull();
    expect(info.textContent).toBe(`${name}line 1\n<b>line 2</b>`);
  });

  it("sends the answers, then stays disabled until the prompt is dismissed", async () => {
    const view = await showHost();
    act(() => deliver([eventRecord(SSH_AUTH_PROMPT_EVENT, request("a", { prompts: [{ text: "A", echo: true }, { text: "B", echo: false }] }))]));
    type(answers()[0]!, "one");
    type(answers()[1]!, "two");
    click(view.get("ssh-auth-prompt-submit"));
    await flush();
    expect(shell.calls.at(-1)).toEqual({ cmd: "respond_ssh_auth", args: { id: "a", answers: ["one", "two"] } });
    expect(answers().map((input) => input.value)).toEqual(["", ""]);
    expect(view.get<HTMLButtonElement>("ssh-auth-prompt-submit").disabled).toBe(true);
    click(view.get("ssh-auth-prompt-submit"));
    await flush();
    expect(shell.calls.filter((call) => call.cmd === "respond_ssh_auth")).toHaveLength(1);
  });

  it("cancels with Escape by sending null, and shows its own line when a send fails", async () => {
    const view = await showHost();
    act(() => deliver([eventRecord(SSH_AUTH_PROMPT_EVENT, request("a"))]));
    reply = { err: "SSH prompt is no longer available" };
    keyDown(answers()[0]!, "Escape");
    await flush();
    expect(shell.calls.at(-1)).toEqual({ cmd: "respond_ssh_auth", args: { id: "a", answers: null } });
    expect(view.get("ssh-auth-prompt-error").textContent).toBe(
      "Could not answer this authentication request. Check whether the connection is still open.",
    );
    expect(view.get("ssh-auth-prompt").textContent).not.toContain("no longer available");
    expect(view.get<HTMLButtonElement>("ssh-auth-prompt-submit").disabled).toBe(false);
  });

  it("gives focus back to what had it when the prompt goes", async () => {
    const outside = document.createElement("textarea");
    document.body.appendChild(outside);
    outside.focus();
    await showHost();
    act(() => deliver([eventRecord(SSH_AUTH_PROMPT_EVENT, request("a"))]));
    expect(document.activeElement).toBe(answers()[0]);
    act(() => deliver([eventRecord(SSH_AUTH_DISMISS_EVENT, "a")]));
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });
});
