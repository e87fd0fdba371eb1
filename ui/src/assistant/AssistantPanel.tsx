// The assistant side panel: provider settings, the conversation, and code blocks that can be
// copied, filled into the active pane or run there. Answers are outside text and are rendered as
// text only. Run always asks first, naming the exact command and the pane; a block of several
// lines is shown line by line before anything is written.

import { useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../bridge/errors";
import { assistantApi } from "../bridge/assistantApi";
import { copyToClipboard } from "../bridge";
import { Modal } from "../components/Modal";
import { useLocaleThemeStore } from "../stores/localeThemeStore";
import { useTabStore } from "../stores/tabStore";
import { newId } from "../models/paneTree";
import { getPaneInput, getPaneTextProvider } from "../terminal/paneRegistries";
import { activePaneKey, paneFromKey, type ActivePane } from "../stores/activePane";
import { useAssistantStore } from "./assistantStore";
import { splitAnswer } from "./blocks";
import { buildRequestMessages, contextLineCount, type ChatMessage } from "./messages";
import { aiProviderPresets, presetOrDefault } from "./providers";
import { isDangerousCommand, prepareSend, sendPrepared, type PreparedSend } from "./sendToPane";
import { activeConfig, contextEnabled, sendBlock } from "./settings";
import { ASSISTANT_TEXTS, type AssistantTexts } from "./texts";

interface PendingSend {
  prepared: PreparedSend;
  run: boolean;
  target: ActivePane & { sessionId: string };
}

function paneOutput(pane: ActivePane | null): string {
  if (!pane) return "";
  try {
    return getPaneTextProvider(pane.paneId)?.() ?? "";
  } catch {
    return "";
  }
}

export function AssistantPanel() {
  const locale = useLocaleThemeStore((s) => s.resolvedLocale);
  const t = ASSISTANT_TEXTS[locale];
  const open = useAssistantStore((s) => s.open);
  const providerId = useAssistantStore((s) => s.providerId);
  const includeContext = useAssistantStore((s) => s.includeContext);
  const configs = useAssistantStore((s) => s.configs);
  const messages = useAssistantStore((s) => s.messages);
  const settings = { providerId, includeContext, configs };
  const preset = presetOrDefault(providerId);
  const config = activeConfig(settings);
  const attach = contextEnabled(settings);
  const pane = paneFromKey(useTabStore(activePaneKey));

  const [settingsOpen, setSettingsOpen] = useState(() => sendBlock(settings) === "needKey");
  const [input, setInput] = useState("");
  const [keyInput, setKeyInput] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [pending, setPending] = useState<PendingSend | null>(null);
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") useAssistantStore.getState().setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open]);

  useEffect(() => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [messages, running]);

  // Counted on every render: the footer says what would go with the next question.
  const contextLines = attach && pane ? contextLineCount(paneOutput(pane)) : 0;

  if (!open) return null;
  const store = useAssistantStore.getState();

  async function send(text: string, fromPrompt: boolean) {
    const question = text.trim();
    if (question === "" || running) return;
    const block = sendBlock(settings);
    if (block !== null) {
      setSettingsOpen(true);
      setError(block === "needKey" ? t.needKey(preset) : t.needEndpoint);
      return;
    }
    setError(null);
    if (!fromPrompt) setInput("");
    const history = useAssistantStore.getState().messages;
    store.appendMessage({ id: newId(), role: "user", content: question });
    setRunning(true);
    const context = attach && pane ? { title: pane.title, output: paneOutput(pane) } : null;
    try {
      const reply = await assistantApi.chatCompletion({
        baseUrl: config.baseUrl,
        apiKey: "",
        model: config.model,
        messages: buildRequestMessages(locale, history, question, context),
        providerId: preset.id,
      });
      store.appendMessage({
        id: newId(),
        role: "assistant",
        content: reply.content,
        model: reply.model,
        ...(reply.reasoning ? { reasoning: reply.reasoning } : {}),
      });
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRunning(false);
    }
  }

  function requestSend(code: string, run: boolean) {
    setError(null);
    if (!pane || pane.sessionId === null) return;
    const prepared = prepareSend(code);
    if (!prepared) return;
    const target = { ...pane, sessionId: pane.sessionId };
    // Fill of a single clean line goes straight in; everything else is shown first.
    if (!run && !prepared.multiline && !prepared.cleaned) {
      void deliver({ prepared, run, target });
      return;
    }
    setPending({ prepared, run, target });
  }

  async function deliver(request: PendingSend) {
    setPending(null);
    try {
      const written = await sendPrepared(getPaneInput(request.target.paneId), request.target, request.prepared, request.run);
      if (!written) setError(t.notWritten);
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  async function saveKey() {
    const key = keyInput.trim();
    if (key === "") return;
    try {
      await assistantApi.setApiKey(preset.id, key);
      setKeyInput("");
      store.updateActiveConfig({ keySet: true });
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  async function removeKey() {
    try {
      await assistantApi.clearApiKey(preset.id);
      store.updateActiveConfig({ keySet: false });
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  const canAct = pane !== null && pane.sessionId !== null;
  return (
    <aside
      aria-label={t.title}
      className="fixed right-0 bottom-0 top-10 z-40 flex w-[400px] max-w-full flex-col border-l border-kx-border bg-kx-panel text-kx-text-1 shadow-xl"
      data-testid="assistant-panel"
    >
      <header className="flex flex-col gap-2 border-b border-kx-border px-3 py-2">
        <div className="min-w-0">
          <h2 className="text-sm font-semibold">{t.title}</h2>
          <p className="truncate text-xs text-kx-text-2" data-testid="assistant-model">
            {config.model || preset.defaultModel}
          </p>
          <p className="text-[11px] text-kx-text-3">{t.tagline}</p>
        </div>
        <div className="flex flex-wrap items-center gap-1">
          <button type="button" className="kx-btn text-xs" aria-pressed={settingsOpen} onClick={() => setSettingsOpen(!settingsOpen)} data-testid="assistant-settings-toggle">
            {t.settings}
          </button>
          {messages.length > 0 ? (
            <button type="button" className="kx-btn text-xs" onClick={() => store.clearMessages()}>
              {t.clear}
            </button>
          ) : null}
          <button type="button" className="kx-btn text-xs" onClick={() => store.setOpen(false)} data-testid="assistant-close">
            {t.close}
          </button>
        </div>
      </header>

      {settingsOpen ? (
        <SettingsArea t={t} locale={locale} keyInput={keyInput} setKeyInput={setKeyInput} onSaveKey={saveKey} onRemoveKey={removeKey} onProviderChange={() => setError(null)} />
      ) : null}

      <div ref={listRef} className="min-h-0 flex-1 space-y-3 overflow-y-auto px-3 py-3" data-testid="assistant-messages">
        {messages.length === 0 ? (
          <div>
            <p className="mb-2 text-xs font-medium text-kx-text-2">{t.quickPrompts}</p>
            <div className="flex flex-col gap-1.5">
              {t.prompts.map((prompt) => (
                <button key={prompt} type="button" className="kx-btn text-left text-xs" onClick={() => void send(prompt, true)}>
                  {prompt}
                </button>
              ))}
            </div>
          </div>
        ) : (
          messages.map((message) => (
            <MessageView key={message.id} message={message} t={t} canAct={canAct} onSend={requestSend} />
          ))
        )}
        {running ? <p className="text-xs text-kx-text-2" data-testid="assistant-running">{t.analyzing}</p> : null}
      </div>

      {error !== null ? (
        <p role="alert" className="mx-3 mb-2 rounded border border-kx-rose-border bg-kx-rose-bg px-2 py-1 text-xs text-kx-rose-text" data-testid="assistant-error">
          {error}
        </p>
      ) : null}

      <footer className="border-t border-kx-border px-3 py-2">
        <label className="flex items-center gap-2 text-xs text-kx-text-2">
          <input type="checkbox" checked={attach} onChange={(e) => store.setIncludeContext(e.target.checked)} data-testid="assistant-include-context" />
          {t.includeContext}
          {pane ? <span className="truncate text-kx-text-3">· {pane.title}</span> : null}
        </label>
        <p className="mt-1 text-[11px] text-kx-text-3" data-testid="assistant-context-note">
          {attach && pane && contextLines > 0 ? t.contextNote(contextLines, pane.title) : t.noContext}
        </p>
        <div className="mt-2 flex items-end gap-2">
          <textarea
            rows={2}
            value={input}
            placeholder={t.input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send(input, false);
              }
            }}
            className="kx-field h-auto min-h-[2.5rem] py-1 flex-1 resize-none text-sm"
            data-testid="assistant-input"
          />
          <button type="button" className="kx-btn kx-btn-primary text-sm" disabled={running || input.trim() === ""} onClick={() => void send(input, false)} data-testid="assistant-send">
            {t.send}
          </button>
        </div>
      </footer>

      {pending ? <SendReview pending={pending} t={t} onCancel={() => setPending(null)} onConfirm={() => void deliver(pending)} /> : null}
    </aside>
  );
}

function SettingsArea(props: {
  t: AssistantTexts;
  locale: "en" | "zh";
  keyInput: string;
  setKeyInput(value: string): void;
  onSaveKey(): void;
  onRemoveKey(): void;
  onProviderChange(): void;
}) {
  const { t } = props;
  const providerId = useAssistantStore((s) => s.providerId);
  const configs = useAssistantStore((s) => s.configs);
  const store = useAssistantStore.getState();
  const preset = presetOrDefault(providerId);
  const config = activeConfig({ providerId, includeContext: null, configs });
  return (
    <div className="space-y-2 border-b border-kx-border px-3 py-2 text-xs" data-testid="assistant-settings">
      <label className="block">
        <span className="text-kx-text-2">{t.provider}</span>
        <select
          className="kx-field mt-1"
          value={preset.id}
          onChange={(e) => {
            store.setProviderId(e.target.value);
            props.onProviderChange();
          }}
          data-testid="assistant-provider"
        >
          {aiProviderPresets.map((p) => (
            <option key={p.id} value={p.id}>
              {props.locale === "zh" ? p.name : p.nameEn}
            </option>
          ))}
        </select>
      </label>
      <label className="block">
        <span className="text-kx-text-2">{t.model}</span>
        {preset.models.length > 0 ? (
          <select className="kx-field mt-1" value={preset.models.includes(config.model) ? config.model : ""} onChange={(e) => store.updateActiveConfig({ model: e.target.value })} data-testid="assistant-model-select">
            {preset.models.includes(config.model) ? null : <option value="" disabled />}
            {preset.models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        ) : (
          <input className="kx-field mt-1" value={config.model} placeholder="deepseek-chat" spellCheck={false} onChange={(e) => store.updateActiveConfig({ model: e.target.value })} data-testid="assistant-model-input" />
        )}
      </label>
      <div>
        <span className="text-kx-text-2">{preset.requiresKey ? t.apiKey : t.apiKeyOptional}</span>
        {config.keySet ? (
          <div className="mt-1 flex items-center gap-2">
            <span className="flex-1 text-kx-emerald-text" data-testid="assistant-key-stored">{t.keyStored}</span>
            <button type="button" className="kx-btn" onClick={props.onRemoveKey}>
              {t.removeKey}
            </button>
          </div>
        ) : (
          <div className="mt-1 flex items-center gap-2">
            <input
              type="password"
              autoComplete="off"
              spellCheck={false}
              aria-label={preset.requiresKey ? t.apiKey : t.apiKeyOptional}
              className="kx-field flex-1"
              value={props.keyInput}
              placeholder={preset.requiresKey ? t.keyPlaceholder : t.optional}
              onChange={(e) => props.setKeyInput(e.target.value)}
              data-testid="assistant-key-input"
            />
            <button type="button" className="kx-btn" disabled={props.keyInput.trim() === ""} onClick={props.onSaveKey} data-testid="assistant-key-save">
              {t.saveKey}
            </button>
          </div>
        )}
      </div>
      <label className="block">
        <span className="text-kx-text-2">{t.baseUrl}</span>
        <input className="kx-field mt-1" value={config.baseUrl} placeholder={aiProviderPresets[0]!.baseUrl} spellCheck={false} onChange={(e) => store.updateActiveConfig({ baseUrl: e.target.value })} data-testid="assistant-base-url" />
      </label>
    </div>
  );
}

function MessageView(props: { message: ChatMessage; t: AssistantTexts; canAct: boolean; onSend(code: string, run: boolean): void }) {
  const { message, t } = props;
  const blocks = useMemo(() => (message.role === "assistant" ? splitAnswer(message.content) : []), [message]);
  if (message.role === "user") {
    return (
      <div className="ml-8 whitespace-pre-wrap rounded bg-kx-sky-bg px-2 py-1.5 text-sm" data-testid="assistant-user-message">
        {message.content}
      </div>
    );
  }
  return (
    <div className="space-y-2 text-sm" data-testid="assistant-answer">
      {message.reasoning ? (
        <details className="text-xs text-kx-text-2">
          <summary>{t.showReasoning}</summary>
          <p className="whitespace-pre-wrap">{message.reasoning}</p>
        </details>
      ) : null}
      {blocks.map((block, index) =>
        block.kind === "text" ? (
          <p key={index} className="whitespace-pre-wrap">
            {block.text}
          </p>
        ) : (
          <CodeBlock key={index} code={block.code} t={t} canAct={props.canAct} onSend={props.onSend} />
        ),
      )}
    </div>
  );
}

function CodeBlock(props: { code: string; t: AssistantTexts; canAct: boolean; onSend(code: string, run: boolean): void }) {
  const { t } = props;
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <div className="rounded border border-kx-border bg-kx-pane" data-testid="assistant-code">
      <pre className="overflow-x-auto px-2 py-1.5 font-mono text-xs whitespace-pre" data-testid="assistant-code-text">
        {props.code}
      </pre>
      <div className="flex justify-end gap-1 border-t border-kx-border px-1 py-1">
        <button type="button" className="kx-btn text-xs" onClick={() => void copyToClipboard(props.code).then(setCopied)}>
          {copied ? t.copied : t.copy}
        </button>
        {props.canAct ? (
          <>
            <button type="button" className="kx-btn text-xs" onClick={() => props.onSend(props.code, false)} data-testid="assistant-fill">
              {t.fill}
            </button>
            <button type="button" className="kx-btn text-xs" onClick={() => props.onSend(props.code, true)} data-testid="assistant-run">
              {t.run}
            </button>
          </>
        ) : null}
      </div>
    </div>
  );
}

function SendReview(props: { pending: PendingSend; t: AssistantTexts; onCancel(): void; onConfirm(): void }) {
  const { pending, t } = props;
  const confirmRef = useRef<HTMLButtonElement>(null);
  const dangerous = pending.run && isDangerousCommand(pending.prepared.text);
  const title = dangerous ? t.confirmDangerous : pending.run ? t.confirmRun : t.reviewPaste;
  const where = pending.target.subtitle ? `${pending.target.title} · ${pending.target.subtitle}` : pending.target.title;
  return (
    <Modal title={title} onClose={props.onCancel} role="alertdialog" initialFocus={confirmRef} testId="assistant-review" className="w-[520px] max-w-[92vw]">
      <div className="space-y-2 p-4 text-sm" data-testid="assistant-review">
        <p className="text-xs text-kx-text-2" data-testid="assistant-review-target">{t.target(where)}</p>
        {pending.prepared.multiline ? <p className="text-xs text-kx-text-2">{t.lines(pending.prepared.lines.length)}</p> : null}
        <ol className="max-h-64 overflow-auto rounded border border-kx-border bg-kx-pane font-mono text-xs" data-testid="assistant-review-command">
          {pending.prepared.lines.map((line, index) => (
            <li key={index} className="flex gap-2 px-2 py-0.5">
              {pending.prepared.multiline ? <span className="w-6 shrink-0 text-right text-kx-text-3">{index + 1}</span> : null}
              <span className="whitespace-pre-wrap break-all">{line}</span>
            </li>
          ))}
        </ol>
        {pending.prepared.cleaned ? <p className="text-xs text-kx-amber-text">{t.cleaned}</p> : null}
        <div className="flex justify-end gap-2 pt-2">
          <button type="button" className="kx-btn" onClick={props.onCancel} data-testid="assistant-review-cancel">
            {t.cancel}
          </button>
          <button ref={confirmRef} type="button" className={dangerous ? "kx-btn border-kx-rose-border bg-kx-rose-bg text-kx-rose-text" : "kx-btn kx-btn-primary"} onClick={props.onConfirm} data-testid="assistant-review-confirm">
            {dangerous ? t.runAnyway : pending.run ? t.runNow : t.paste}
          </button>
        </div>
      </div>
    </Modal>
  );
}
