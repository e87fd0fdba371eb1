// The keyboard-interactive prompt host and dialog. The host is mounted once by the application
// root: inside the shell it follows the prompt and dismiss events and shows the first queued
// prompt. Answers go back with `respond_ssh_auth`; cancel sends null, which ends that attempt.
// The dialog closes only when the backend dismisses its prompt, whatever ended it.

import { useEffect, useRef, useState, type FormEvent } from "react";
import { call, inShell, listen, SSH_AUTH_DISMISS_EVENT, SSH_AUTH_PROMPT_EVENT, type UnlistenFn } from "../bridge";
import { Modal } from "../components/Modal";
import { bracketedHost } from "../models/hostDisplay";
import { useDictionary } from "../stores/useDictionary";
import { usePromptQueue, type PromptRequest } from "./promptQueue";

export const RESPOND_SSH_AUTH = "respond_ssh_auth";
export const ANSWER_MAX_CHARS = 4096;

export function SshAuthPromptHost() {
  const queue = usePromptQueue((state) => state.queue);

  useEffect(() => {
    if (!inShell()) return;
    let mounted = true;
    const stops: UnlistenFn[] = [];
    const keep = (stop: UnlistenFn) => {
      if (mounted) stops.push(stop);
      else stop();
    };
    listen(SSH_AUTH_PROMPT_EVENT, (event) => usePromptQueue.getState().receive(event.payload))
      .then(keep)
      .catch(() => {});
    listen(SSH_AUTH_DISMISS_EVENT, (event) => usePromptQueue.getState().dismiss(event.payload))
      .then(keep)
      .catch(() => {});
    return () => {
      mounted = false;
      for (const stop of stops) stop();
    };
  }, []);

  const current = queue[0];
  if (!current) return null;
  // Keyed by prompt id: the next prompt starts with fresh, empty answers.
  return <SshAuthPromptDialog key={current.id} request={current} pending={queue.length} />;
}

export interface SshAuthPromptDialogProps {
  request: PromptRequest;
  /** Prompts queued, this one included. */
  pending: number;
}

export function SshAuthPromptDialog({ request, pending }: SshAuthPromptDialogProps) {
  const text = useDictionary().sshPrompt;
  const [answers, setAnswers] = useState<string[]>(() => request.prompts.map(() => ""));
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [sendFailed, setSendFailed] = useState(false);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  async function respond(values: string[] | null) {
    if (sending || sent) return;
    setSending(true);
    setSendFailed(false);
    try {
      await call(RESPOND_SSH_AUTH, { id: request.id, answers: values });
      if (!mounted.current) return;
      // Stays disabled until the backend dismisses this prompt.
      setAnswers(request.prompts.map(() => ""));
      setSent(true);
    } catch {
      if (mounted.current) setSendFailed(true);
    } finally {
      if (mounted.current) setSending(false);
    }
  }

  function onSubmit(event: FormEvent) {
    event.preventDefault();
    void respond(answers);
  }

  const locked = sending || sent;
  const endpoint = `${bracketedHost(request.host)}:${request.port}`;

  return (
    <div className="fixed inset-0 z-[120]" onKeyDown={(event) => event.stopPropagation()} data-testid="ssh-auth-prompt-layer">
      <Modal
        title={text.title}
        onClose={() => void respond(null)}
        canClose={!locked}
        className="w-full max-w-[440px]"
        testId="ssh-auth-prompt"
      >
        <form onSubmit={onSubmit} className="flex min-h-0 flex-col">
          <fieldset disabled={locked} className="flex min-h-0 flex-col gap-3 overflow-y-auto px-5 py-3 text-[12.5px]">
            <div className="text-kx-text-2">
              <p className="truncate font-mono" data-testid="ssh-auth-prompt-account">
                {`${request.username}@${endpoint}`}
              </p>
              {request.total > 1 ? (
                <p className="text-kx-text-3" data-testid="ssh-auth-prompt-hop">
                  {text.hop(request.hop, request.total)}
                </p>
              ) : null}
              {pending > 1 ? (
                <p className="text-kx-amber-text" data-testid="ssh-auth-prompt-pending">
                  {text.pending(pending)}
                </p>
              ) : null}
            </div>
            {request.name !== "" || request.instructions !== "" ? (
              <div className="whitespace-pre-wrap rounded-lg border border-kx-border-subtle bg-kx-subtle p-2.5 text-kx-text-2" data-testid="ssh-auth-prompt-info">
                {request.name !== "" ? <strong className="block text-kx-text-1">{request.name}</strong> : null}
                {request.instructions !== "" ? <span>{request.instructions}</span> : null}
              </div>
            ) : null}
            {request.prompts.map((question, i) => (
              <label key={i} className="flex flex-col gap-1.5 text-kx-text-2">
                <span className="whitespace-pre-wrap">{question.text !== "" ? question.text : text.answer(i + 1)}</span>
                <input
                  type={question.echo ? "text" : "password"}
                  className="kx-field"
                  value={answers[i] ?? ""}
                  maxLength={ANSWER_MAX_CHARS}
                  autoComplete="off"
                  autoCorrect="off"
                  autoCapitalize="off"
                  spellCheck={false}
                  onChange={(event) => {
                    const value = event.target.value;
                    setAnswers((current) => current.map((answer, j) => (j === i ? value : answer)));
                  }}
                  data-testid="ssh-auth-prompt-answer"
                />
              </label>
            ))}
            {sendFailed ? (
              <p role="alert" className="kx-alert" data-testid="ssh-auth-prompt-error">
                {text.sendError}
              </p>
            ) : null}
          </fieldset>
          <div className="kx-dialog-footer">
            <button type="button" className="kx-btn" disabled={locked} onClick={() => void respond(null)} data-testid="ssh-auth-prompt-cancel">
              {text.cancel}
            </button>
            <button type="submit" className="kx-btn kx-btn-primary" disabled={locked} data-testid="ssh-auth-prompt-submit">
              {text.submit}
            </button>
          </div>
        </form>
      </Modal>
    </div>
  );
}
