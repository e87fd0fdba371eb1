// The quick-commands strip under the panes: one button per saved command for the active pane, the
// review that dangerous commands must pass, and the manager that adds, edits and removes commands.

import "../broadcast/bars.css";
import { Pencil, Settings2, Trash2, X } from "lucide-react";
import { useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { backendApi } from "../bridge";
import { useDictionary } from "../stores/useDictionary";
import { useTabStore, type TabStore } from "../stores/tabStore";
import { findLeaf, newId } from "../models/paneTree";
import { broadcastTargets, broadcastTargetSessions, tabShowsPanes } from "../models/tabModel";
import {
  isDangerousCommand,
  isValidQuickCommand,
  loadQuickCommands,
  MAX_COMMAND_LENGTH,
  MAX_NAME_LENGTH,
  MAX_QUICK_COMMANDS,
  saveQuickCommands,
  sendToPane,
  type PaneTarget,
  type QuickCommand,
} from "./quickCommands";

// The status names its message, so it reads in the language shown now, not the one of the moment
// it was set.
type StatusKey = "sent" | "inserted" | "changed" | "sendFailed";
type Status = { key: StatusKey; count?: number } | null;
const ERROR_STATUS: ReadonlySet<StatusKey> = new Set(["changed", "sendFailed"]);

interface Review {
  record: QuickCommand;
  target: PaneTarget;
}

/** The active pane of the active tab outside files view, as a send target. */
export function activeTarget(state: Pick<TabStore, "tabs" | "activeTabId">): PaneTarget | null {
  const tab = state.tabs.find((entry) => entry.id === state.activeTabId);
  if (!tabShowsPanes(tab)) return null;
  const leaf = findLeaf(tab.splitTree, tab.activePaneId);
  if (!leaf) return null;
  return { paneId: leaf.paneId, sessionId: leaf.sessionId, title: leaf.title, subtitle: leaf.subtitle };
}

function sameTarget(a: PaneTarget | null, b: PaneTarget | null): boolean {
  if (a === null || b === null) return a === b;
  return a.paneId === b.paneId && a.sessionId === b.sessionId && a.title === b.title && a.subtitle === b.subtitle;
}

export default function QuickCommandsBar() {
  const t = useDictionary();
  const q = t.quickCommands;
  const paneId = useTabStore((state) => activeTarget(state)?.paneId ?? null);
  const sessionId = useTabStore((state) => activeTarget(state)?.sessionId ?? null);
  const title = useTabStore((state) => activeTarget(state)?.title ?? "");
  const subtitle = useTabStore((state) => activeTarget(state)?.subtitle);
  const target: PaneTarget | null = paneId === null ? null : { paneId, sessionId, title, subtitle };
  const broadcastOn = useTabStore((state) => state.broadcastEnabled);
  const [commands, setCommands] = useState<QuickCommand[]>(() => loadQuickCommands());
  const [managerOpen, setManagerOpen] = useState(false);
  const [review, setReview] = useState<Review | null>(null);
  const [confirmed, setConfirmed] = useState(false);
  const [sending, setSending] = useState(false);
  const [status, setStatus] = useState<Status>(null);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [command, setCommand] = useState("");
  const [formError, setFormError] = useState<string | null>(null);
  const sendingRef = useRef(false);

  if (!target) return null;

  const withSending = async (work: () => Promise<void>) => {
    if (sendingRef.current) return;
    sendingRef.current = true;
    setSending(true);
    try {
      await work();
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  };

  /** Through the pane's handler, to the target only; the outcome becomes the status. */
  const sendReviewed = (record: QuickCommand, to: PaneTarget, run: boolean) =>
    withSending(async () => {
      const current = activeTarget(useTabStore.getState());
      if (!current || !sameTarget(current, to)) {
        setStatus({ key: "changed" });
        return;
      }
      try {
        const ok = await sendToPane(to, record, run, useTabStore.getState().broadcastEnabled);
        if (ok) {
          setReview(null);
          setStatus({ key: run ? "sent" : "inserted" });
        } else setStatus({ key: "changed" });
      } catch {
        setStatus({ key: "sendFailed" });
      }
    });

  const sendDirect = (record: QuickCommand, run: boolean) =>
    withSending(async () => {
      const state = useTabStore.getState();
      const sessions = broadcastTargetSessions(broadcastTargets(state));
      try {
        if (run && state.broadcastEnabled && sessions.length > 0) {
          await backendApi.broadcastWriteSessions(sessions, new TextEncoder().encode(`${record.command}\r`));
          setStatus({ key: "sent", count: sessions.length });
          return;
        }
        const ok = await sendToPane(target, record, run, state.broadcastEnabled);
        setStatus({ key: ok ? (run ? "sent" : "inserted") : "changed" });
      } catch {
        setStatus({ key: "sendFailed" });
      }
    });

  const onRecord = (record: QuickCommand, event: MouseEvent) => {
    if (target.sessionId === null || sendingRef.current) return;
    setManagerOpen(false);
    setStatus(null);
    setConfirmed(false);
    if (isDangerousCommand(record.command)) {
      const same = review && review.record.id === record.id && sameTarget(review.target, target);
      setReview(same ? null : { record, target });
      return;
    }
    void sendDirect(record, !event.shiftKey);
  };

  const resetForm = () => {
    setEditingId(null);
    setName("");
    setCommand("");
    setFormError(null);
  };

  const store = (next: QuickCommand[]): boolean => {
    try {
      saveQuickCommands(next);
      setCommands(next);
      return true;
    } catch {
      setFormError(q.saveFailed);
      return false;
    }
  };

  const submitForm = () => {
    if (!isValidQuickCommand(name, command)) {
      setFormError(q.invalid);
      return;
    }
    if (editingId === null && commands.length >= MAX_QUICK_COMMANDS) return;
    const record: QuickCommand = { id: editingId ?? newId(), name: name.trim(), command };
    const next = editingId === null ? [...commands, record] : commands.map((entry) => (entry.id === editingId ? record : entry));
    if (store(next)) resetForm();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Escape" || sendingRef.current) return;
    if (managerOpen || review) {
      event.stopPropagation();
      setManagerOpen(false);
      setReview(null);
    }
  };

  const reviewCurrent = review !== null && sameTarget(review.target, target);

  return (
    <div className="kx-quick-bar" onKeyDown={onKeyDown} data-testid="quick-commands-bar">
      <div className="kx-quick-row">
        <span className="font-semibold text-kx-text-2">{q.title}</span>
        {commands.map((record) => (
          <button
            key={record.id}
            type="button"
            className="kx-text-btn h-6 px-2"
            title={`${record.name}: ${record.command}`}
            disabled={target.sessionId === null || sending}
            onClick={(event) => onRecord(record, event)}
            data-testid="quick-command"
            data-command-name={record.name}
          >
            {record.name}
          </button>
        ))}
        {commands.length === 0 ? (
          <button type="button" className="kx-text-btn h-6 px-2 underline" onClick={() => setManagerOpen(true)} data-testid="quick-add-link">
            {q.add}
          </button>
        ) : null}
        {status ? (
          <span
            className={ERROR_STATUS.has(status.key) ? "kx-quick-status-error" : "text-kx-text-3"}
            role={ERROR_STATUS.has(status.key) ? "alert" : "status"}
            data-testid="quick-status"
          >
            {status.count === undefined ? q[status.key] : `${q[status.key]} (${status.count})`}
          </span>
        ) : null}
        <button
          type="button"
          className="kx-icon-btn ml-auto h-6 w-6"
          title={q.manage}
          aria-label={q.manage}
          aria-expanded={managerOpen}
          onClick={() => {
            setManagerOpen((shown) => !shown);
            setReview(null);
            setStatus(null);
          }}
          data-testid="quick-manage"
        >
          <Settings2 size={13} aria-hidden />
        </button>
      </div>

      {review ? (
        <div className="kx-quick-review" role="group" aria-label={q.dismiss} data-testid="quick-review">
          <div>
            {q.target}: <strong>{review.target.title}</strong>
            {review.target.subtitle ? <span className="text-kx-text-3"> {review.target.subtitle}</span> : null}
          </div>
          <div className="kx-quick-command-text" data-testid="quick-review-command">
            {review.record.command}
          </div>
          <div className={reviewCurrent ? "text-kx-text-2" : "kx-quick-status-error"}>{reviewCurrent ? q.checkPrompt : q.changed}</div>
          <div className="kx-quick-warning">
            {q.removalHelp}
            <div className="kx-quick-command-text">ls -ld -- &lt;path&gt;</div>
          </div>
          <label className="flex items-center gap-2">
            <input
              type="checkbox"
              checked={confirmed}
              disabled={!reviewCurrent || sending}
              onChange={(event) => setConfirmed(event.target.checked)}
              data-testid="quick-review-confirm"
            />
            {q.removalConfirm}
          </label>
          <div className="flex gap-2">
            <button
              type="button"
              className="kx-btn h-7 px-3"
              disabled={sending}
              onClick={() => void sendReviewed(review.record, review.target, false)}
              data-testid="quick-review-insert"
            >
              {broadcastOn ? q.pauseAndInsert : q.insert}
            </button>
            <button
              type="button"
              className="kx-btn kx-btn-primary h-7 px-3"
              disabled={!confirmed || sending}
              onClick={() => void sendReviewed(review.record, review.target, true)}
              data-testid="quick-review-run"
            >
              {q.run}
            </button>
            <button
              type="button"
              className="kx-icon-btn ml-auto h-7 w-7"
              title={q.dismiss}
              aria-label={q.dismiss}
              onClick={() => setReview(null)}
              data-testid="quick-review-dismiss"
            >
              <X size={13} aria-hidden />
            </button>
          </div>
        </div>
      ) : null}

      {managerOpen ? (
        <div className="kx-quick-manager" data-testid="quick-manager">
          <div className="font-semibold">{q.saved}</div>
          {commands.length === 0 ? <div className="text-kx-text-3">{q.empty}</div> : null}
          <ul className="flex flex-col gap-1">
            {commands.map((record) => (
              <li key={record.id} className="flex items-center gap-2">
                <span className="min-w-0 flex-1 truncate" title={record.command}>
                  {record.name}
                </span>
                <button
                  type="button"
                  className="kx-icon-btn h-6 w-6"
                  aria-label={q.edit(record.name)}
                  title={q.edit(record.name)}
                  onClick={() => {
                    setEditingId(record.id);
                    setName(record.name);
                    setCommand(record.command);
                    setFormError(null);
                  }}
                >
                  <Pencil size={12} aria-hidden />
                </button>
                <button
                  type="button"
                  className="kx-icon-btn h-6 w-6"
                  aria-label={q.remove(record.name)}
                  title={q.remove(record.name)}
                  onClick={() => {
                    if (store(commands.filter((entry) => entry.id !== record.id)) && editingId === record.id) resetForm();
                  }}
                >
                  <Trash2 size={12} aria-hidden />
                </button>
              </li>
            ))}
          </ul>
          <form
            className="flex flex-col gap-2"
            onSubmit={(event) => {
              event.preventDefault();
              submitForm();
            }}
          >
            <label className="flex flex-col gap-1">
              {q.name}
              <input
                className="kx-field h-7"
                required
                maxLength={MAX_NAME_LENGTH}
                value={name}
                onChange={(event) => setName(event.target.value)}
                data-testid="quick-form-name"
              />
            </label>
            <label className="flex flex-col gap-1">
              {q.command}
              <textarea
                className="kx-field font-mono"
                rows={1}
                required
                maxLength={MAX_COMMAND_LENGTH}
                spellCheck={false}
                placeholder="uptime"
                value={command}
                onChange={(event) => setCommand(event.target.value)}
                data-testid="quick-form-command"
              />
            </label>
            <div className="text-kx-text-3">{q.localStorage}</div>
            {formError ? (
              <div className="kx-quick-status-error" role="alert" data-testid="quick-form-error">
                {formError}
              </div>
            ) : null}
            <div className="flex items-center gap-2">
              {editingId === null && commands.length >= MAX_QUICK_COMMANDS ? (
                <span className="text-kx-text-3">{q.limit(MAX_QUICK_COMMANDS)}</span>
              ) : (
                <button type="submit" className="kx-btn kx-btn-primary h-7 px-3" data-testid="quick-form-submit">
                  {editingId === null ? q.add : q.save}
                </button>
              )}
              {editingId !== null ? (
                <button type="button" className="kx-btn h-7 px-3" onClick={resetForm}>
                  {q.cancelEdit}
                </button>
              ) : null}
            </div>
          </form>
        </div>
      ) : null}
    </div>
  );
}
