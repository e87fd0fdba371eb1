// The session tools' tmux view: the chosen server's tmux sessions, each opening in a new tab, and
// when there are none an example command to copy.

import { useEffect, useRef, useState } from "react";
import { backendApi, copyToClipboard, type TmuxSession } from "../bridge";
import { errorText, tmuxErrorKind } from "../bridge/errors";
import type { LocaleDictionary } from "../i18n/dictionary";
import { tmuxSessionLabel } from "../models/tabModel";
import { useTabStore } from "../stores/tabStore";
import type { SessionChoice } from "./sessionChoice";

const TMUX_EXAMPLE = "tmux new -s work";
const TMUX_ERROR_CHARS = 250;

export function TmuxView({ t, choice, onOpened }: { t: LocaleDictionary; choice: SessionChoice; onOpened(): void }) {
  const m = t.tmuxSessions;
  const [sessions, setSessions] = useState<TmuxSession[] | null>(null);
  const [loading, setLoading] = useState(true);
  const [failure, setFailure] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [generation, setGeneration] = useState(0);
  const exampleRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    setLoading(true);
    setFailure(null);
    backendApi.listTmuxSessions(choice.sessionId).then(
      (list) => {
        if (!live) return;
        setSessions(list);
        setLoading(false);
      },
      (e: unknown) => {
        if (!live) return;
        const text = errorText(e);
        setFailure(tmuxErrorKind(text) === "unavailable" ? m.unavailable : `${m.listFailed} ${text.slice(0, TMUX_ERROR_CHARS)}`);
        setSessions(null);
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [choice.sessionId, generation, m]);

  function open(session: TmuxSession) {
    if (useTabStore.getState().openTmuxTab(choice.sessionId, session)) onOpened();
    else setNote(m.sourceClosed);
  }

  async function copyExample() {
    if (await copyToClipboard(TMUX_EXAMPLE)) {
      setNote(m.copied);
    } else {
      exampleRef.current?.focus();
      exampleRef.current?.select();
      setNote(m.selected);
    }
  }

  return (
    <section className="kx-tools-section" data-testid="session-tools-tmux">
      <div className="kx-tools-row">
        <p className="text-kx-text-2 flex-1">{m.description}</p>
        <button
          type="button"
          className="kx-tools-button"
          disabled={loading}
          onClick={() => setGeneration((g) => g + 1)}
          data-testid="tmux-refresh"
        >
          {m.refresh}
        </button>
      </div>
      {loading ? <p>{m.loading}</p> : null}
      {failure ? (
        <p className="kx-tools-error" role="alert" data-testid="tmux-error">
          {failure}
        </p>
      ) : null}
      {!loading && sessions && sessions.length > 0 ? (
        <ul className="flex flex-col gap-1" data-testid="tmux-list">
          {sessions.map((session) => {
            const label = tmuxSessionLabel(session);
            return (
              <li key={session.id} className="kx-tools-row" data-testid="tmux-item">
                <span className="font-mono flex-1">{label}</span>
                <button
                  type="button"
                  className="kx-tools-button"
                  aria-label={m.attachLabel(label)}
                  onClick={() => open(session)}
                  data-testid="tmux-attach"
                >
                  {m.attach}
                </button>
              </li>
            );
          })}
        </ul>
      ) : null}
      {!loading && sessions && sessions.length === 0 ? (
        <div className="flex flex-col gap-2" data-testid="tmux-empty">
          <p>{m.empty}</p>
          <div className="kx-tools-row">
            <input ref={exampleRef} className="kx-tools-input font-mono" readOnly value={TMUX_EXAMPLE} aria-label={m.example} />
            <button type="button" className="kx-tools-button" onClick={() => void copyExample()}>
              {m.copy}
            </button>
          </div>
        </div>
      ) : null}
      {note ? <p role="status">{note}</p> : null}
      <p className="text-kx-text-3">{m.detachHint}</p>
    </section>
  );
}
