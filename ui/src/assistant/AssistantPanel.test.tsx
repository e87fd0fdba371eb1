import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { registerPaneInput, registerPaneTextProvider, type PaneInputHandler } from "../terminal/paneRegistries";
import { stubSystemAppearance } from "../test/environment";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { click, flush, mount, unmountAll } from "../test/render";
import { AssistantPanel } from "./AssistantPanel";
import { useAssistantStore } from "./assistantStore";

function typeText(element: HTMLTextAreaElement, value: string): void {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(element, value);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const ANSWER = "Check this:\n```bash\nrm -rf /tmp/build\u001b]0;owned\u0007\n```\nThen:\n```\ncd /srv\nls -la\n```";

let shell: FakeShell;
let writer: ReturnType<typeof vi.fn<PaneInputHandler>>;
let cleanups: (() => void)[] = [];

beforeEach(() => {
  stubSystemAppearance("dark");
  useLocaleThemeStore.getState().setLocale("en");
  shell = installFakeShell((call) =>
    JSON.stringify(
      call.cmd === "ai_chat_completion" ? { ok: { content: ANSWER, reasoning: null, model: "gpt-4o-mini" } } : { ok: null },
    ),
  );
  const leaf = { kind: "leaf" as const, paneId: "pane-1", sessionId: "session-1", title: "Local Shell", protocol: "local" as const };
  const tab = {
    id: "tab-1",
    title: "Local Shell",
    kind: "local" as const,
    colorTag: "#38bdf8",
    viewMode: "terminal" as const,
    splitTree: leaf,
    activePaneId: leaf.paneId,
    fileConnStatus: "idle" as const,
  };
  useTabStore.setState({ tabs: [tab], activeTabId: tab.id });
  writer = vi.fn<PaneInputHandler>().mockResolvedValue(true);
  cleanups = [
    registerPaneInput(tab.activePaneId, writer),
    registerPaneTextProvider(tab.activePaneId, () => "line one\nsecret output"),
  ];
  useAssistantStore.setState({
    open: true,
    messages: [],
    providerId: "openai",
    includeContext: null,
    configs: { openai: { baseUrl: "https://api.openai.com/v1", model: "gpt-4o-mini", keySet: true } },
  });
});

afterEach(() => {
  unmountAll();
  for (const cleanup of cleanups) cleanup();
  shell.remove();
});

async function ask(view: ReturnType<typeof mount>, question: string) {
  typeText(view.get<HTMLTextAreaElement>("assistant-input"), question);
  click(view.get("assistant-send"));
  await flush();
}

describe("AssistantPanel", () => {
  it("asks with the stored key by provider, without pane output for a remote endpoint", async () => {
    const view = mount(<AssistantPanel />);
    expect(view.get("assistant-context-note").textContent).toBe("No terminal output will be sent.");
    await ask(view, "  clean the build?  ");
    const call = shell.calls.find((c) => c.cmd === "ai_chat_completion")!;
    expect(call.args.apiKey).toBe("");
    expect(call.args.providerId).toBe("openai");
    const messages = call.args.messages as { role: string; content: string }[];
    expect(messages.at(-1)).toEqual({ role: "user", content: "clean the build?" });
    expect(JSON.stringify(call.args)).not.toContain("secret output");
    expect(view.container.querySelectorAll("[data-testid=assistant-code]")).toHaveLength(2);
  });

  it("says how many lines from which pane go along once output is switched on", async () => {
    const view = mount(<AssistantPanel />);
    click(view.get("assistant-include-context"));
    expect(view.get("assistant-context-note").textContent).toBe("2 lines from Local Shell will be sent.");
    await ask(view, "why?");
    const call = shell.calls.find((c) => c.cmd === "ai_chat_completion")!;
    expect((call.args.messages as { content: string }[]).at(-1)!.content).toContain("```\nline one\nsecret output\n```");
  });

  it("runs only after a confirmation naming the exact command and the pane, with controls stripped", async () => {
    const view = mount(<AssistantPanel />);
    await ask(view, "clean?");
    const runs = view.container.querySelectorAll<HTMLButtonElement>("[data-testid=assistant-run]");
    click(runs[0]!);
    expect(writer).not.toHaveBeenCalled();
    expect(view.get("assistant-review-target").textContent).toContain("Local Shell");
    expect(view.get("assistant-review-command").textContent).toBe("rm -rf /tmp/build]0;owned");
    expect(view.get("assistant-review-confirm").textContent).toBe("Run Anyway");
    click(view.get("assistant-review-cancel"));
    expect(writer).not.toHaveBeenCalled();

    click(runs[0]!);
    click(view.get("assistant-review-confirm"));
    await flush();
    expect(writer).toHaveBeenCalledWith("session-1", "rm -rf /tmp/build]0;owned", true, true);
  });

  it("sends a multi-line block only after the line-by-line review, also for Fill", async () => {
    const view = mount(<AssistantPanel />);
    await ask(view, "list?");
    const fills = view.container.querySelectorAll<HTMLButtonElement>("[data-testid=assistant-fill]");
    click(fills[1]!);
    expect(writer).not.toHaveBeenCalled();
    const lines = view.get("assistant-review-command").querySelectorAll("li");
    expect([...lines].map((li) => li.textContent)).toEqual(["1cd /srv", "2ls -la"]);
    click(view.get("assistant-review-confirm"));
    await flush();
    expect(writer).toHaveBeenCalledWith("session-1", "cd /srv\nls -la", false, true);
  });

  it("opens the settings and sends nothing while the provider needs a key", async () => {
    useAssistantStore.setState({ configs: {} });
    const view = mount(<AssistantPanel />);
    await ask(view, "hello");
    expect(shell.calls.some((c) => c.cmd === "ai_chat_completion")).toBe(false);
    expect(view.get("assistant-error").textContent).toBe("Please enter your API key for OpenAI (or switch to local Ollama).");
    expect(view.byTestId("assistant-settings")).not.toBeNull();
  });

  it("hands a typed key to the backend and keeps only the flag", async () => {
    useAssistantStore.setState({ configs: {} });
    const view = mount(<AssistantPanel />);
    const input = view.get<HTMLInputElement>("assistant-key-input");
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, " sk-live-123 ");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    click(view.get("assistant-key-save"));
    await flush();
    expect(shell.calls.at(-1)).toEqual({ cmd: "set_ai_api_key", args: { providerId: "openai", apiKey: "sk-live-123" } });
    expect(view.byTestId("assistant-key-stored")).not.toBeNull();
    expect(localStorage.getItem("ruvex_ai_config_v1")).not.toContain("sk-live");
    expect(useAssistantStore.getState().configs.openai!.keySet).toBe(true);
  });
});
