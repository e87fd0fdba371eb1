// Edits one small text file of an SFTP connection in place: read it, edit a plain text area,
// review the change as a line diff, and write it back only if the server still holds the revision
// that was read. The version a save replaced is kept until the editor closes, so it can be
// reviewed and restored. Loaded as its own chunk by the file manager.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { backendApi, type RemoteText } from "../../bridge";
import { currentFocus, focusableWithin, restoreFocus } from "../../components/focus";
import { useDictionary } from "../../stores/useDictionary";
import { buildReview, errorMessage, REMOTE_TEXT_LIMIT, reviewNotes, type Review, type ReviewKind } from "./editorModel";

export interface RemoteTextEditorProps {
  connId: string;
  name: string;
  path: string;
  /** Drawn only while its file view is visible; its state survives while hidden. */
  visible: boolean;
  onClose(): void;
  onSaved?: () => void;
}

type LastAction = "save" | "restore" | null;
// Boxed, so that any failure value (even a falsy one) counts as an error.
type Failure = { value: unknown } | null;

function lineCount(text: string): number {
  let count = 1;
  for (let i = text.indexOf("\n"); i !== -1; i = text.indexOf("\n", i + 1)) count += 1;
  return count;
}

export function RemoteTextEditor({ connId, name, path, visible, onClose, onSaved }: RemoteTextEditorProps) {
  const t = useDictionary().remoteEdit;
  const [doc, setDoc] = useState<RemoteText | null>(null);
  const [draft, setDraft] = useState("");
  const [previous, setPrevious] = useState<RemoteText | null>(null);
  const [lastAction, setLastAction] = useState<LastAction>(null);
  const [review, setReview] = useState<Review | null>(null);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const [failure, setFailure] = useState<Failure>(null);

  const closed = useRef(false);
  const headerButton = useRef<HTMLButtonElement>(null);
  const textArea = useRef<HTMLTextAreaElement>(null);
  const gutter = useRef<HTMLPreElement>(null);
  const reviewRegion = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const focusNext = useRef<"review" | "text" | null>(null);

  useEffect(() => {
    closed.current = false;
    backendApi.readRemoteText(connId, path).then(
      (result) => {
        if (closed.current) return;
        setDoc(result);
        setDraft(result.text);
        setLoading(false);
      },
      (error: unknown) => {
        if (closed.current) return;
        setFailure({ value: error });
        setLoading(false);
      },
    );
    return () => {
      // A result that arrives after the editor closed is dropped.
      closed.current = true;
    };
  }, [connId, path]);

  useLayoutEffect(() => {
    if (!visible) return;
    const before = currentFocus();
    headerButton.current?.focus();
    return () => restoreFocus(before);
  }, [visible]);

  useEffect(() => {
    if (focusNext.current === "review") reviewRegion.current?.focus();
    if (focusNext.current === "text") textArea.current?.focus();
    focusNext.current = null;
  }, [review]);

  const dirty = doc !== null && draft !== doc.text;
  const writable = doc !== null && !doc.readOnly;
  const lines = lineCount(draft);
  const gutterText = useMemo(() => {
    const numbers: string[] = new Array(lines);
    for (let i = 0; i < lines; i += 1) numbers[i] = String(i + 1);
    return numbers.join("\n");
  }, [lines]);

  function openReview(kind: ReviewKind) {
    if (!doc || doc.readOnly || review || confirmDiscard || saving) return;
    if (kind === "save" && !dirty) return;
    if (kind === "restore" && !previous) return;
    const source = kind === "save" ? doc : previous!;
    const text = kind === "save" ? draft : previous!.text;
    const built = buildReview(kind, doc, text, { lineEndings: source.lineEndings, hasBom: source.hasBom });
    if (!built) {
      setFailure({ value: { code: "tooLarge" } });
      return;
    }
    focusNext.current = "review";
    setReview(built);
  }

  function leaveReview() {
    focusNext.current = "text";
    setReview(null);
  }

  async function confirmReview() {
    if (!review || !doc || review.before.revision !== doc.revision || doc.readOnly || saving) return;
    const replaced = doc;
    setSaving(true);
    setLastAction(null);
    setFailure(null);
    let result: RemoteText;
    try {
      result = await backendApi.saveRemoteText(
        connId,
        path,
        review.before.revision,
        review.text,
        review.kind === "restore" ? review.encoding : undefined,
      );
    } catch (error) {
      if (closed.current) return;
      setFailure({ value: error });
      setSaving(false);
      return;
    }
    if (closed.current) return;
    if (result.revision !== replaced.revision) setPrevious(replaced);
    setDoc(result);
    setDraft(result.text);
    setLastAction(review.kind);
    setSaving(false);
    leaveReview();
    onSaved?.();
  }

  function requestClose() {
    if (saving) return;
    if (review) {
      leaveReview();
      return;
    }
    if (dirty) {
      setConfirmDiscard(true);
      return;
    }
    onClose();
  }

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    // Keys typed into the editor are the editor's alone.
    event.stopPropagation();
    if (event.key === "Escape") {
      event.preventDefault();
      if (confirmDiscard) setConfirmDiscard(false);
      else requestClose();
      return;
    }
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "s") {
      event.preventDefault();
      openReview("save");
      return;
    }
    if (event.key !== "Tab" || !dialog.current) return;
    const controls = focusableWithin(dialog.current);
    event.preventDefault();
    if (controls.length === 0) return;
    const index = controls.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey
      ? controls[index <= 0 ? controls.length - 1 : index - 1]
      : controls[index === -1 || index === controls.length - 1 ? 0 : index + 1];
    next?.focus();
  }

  if (!visible) return null;

  const shownError = failure ? errorMessage(failure.value, t) : null;
  let status = "";
  if (doc) {
    status = `${doc.hasBom ? "UTF-8 BOM" : "UTF-8"} · ${doc.lineEndings === "mixed" ? t.mixed : doc.lineEndings.toUpperCase()}`;
    if (doc.readOnly) status += ` · ${t.readOnly}`;
    else if (dirty) status += ` · ${t.unsaved}`;
    else if (lastAction === "save") status += ` · ${t.saved}`;
    else if (lastAction === "restore") status += ` · ${t.restored}`;
  }

  return (
    <div className="kx-backdrop" data-testid="remote-editor-backdrop">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label={`${t.title}: ${name}`}
        tabIndex={-1}
        className="kx-dialog flex h-[85vh] w-[min(1100px,94vw)] flex-col"
        onKeyDown={onKeyDown}
        data-testid="remote-editor"
        data-saving={saving ? "true" : "false"}
      >
        <header className="flex items-center gap-2 border-b border-kx-border-subtle px-4 py-2">
          <div className="min-w-0 flex-1">
            <h2 className="truncate text-[14px] font-semibold" data-testid="remote-editor-name">
              {name}
            </h2>
            <div className="truncate font-mono text-[11px] text-kx-text-3" title={path}>
              {t.title} · {path}
            </div>
          </div>
          <button
            ref={headerButton}
            type="button"
            className="kx-btn h-7 px-3 text-[12px]"
            disabled={saving}
            onClick={requestClose}
            data-testid="remote-editor-close"
          >
            {review ? t.backToEdit : t.close}
          </button>
        </header>

        <div className="flex min-h-0 flex-1 flex-col">
          {loading ? <div className="p-4 text-[13px] text-kx-text-3">{t.loading}</div> : null}
          {doc && review ? (
            <ReviewPanel review={review} dirty={dirty} regionRef={reviewRegion} />
          ) : null}
          {doc && !review ? (
            <div className="flex min-h-0 flex-1 font-mono text-[12.5px] leading-[1.5]">
              <pre
                ref={gutter}
                aria-hidden="true"
                className="m-0 select-none overflow-hidden border-r border-kx-border-subtle px-2 py-2 text-right text-kx-text-3"
                data-testid="remote-editor-gutter"
              >
                {gutterText}
              </pre>
              <textarea
                ref={textArea}
                className="m-0 min-h-0 flex-1 resize-none overflow-auto whitespace-pre bg-transparent px-2 py-2 outline-none"
                value={draft}
                maxLength={REMOTE_TEXT_LIMIT}
                spellCheck={false}
                autoCapitalize="off"
                autoCorrect="off"
                autoComplete="off"
                wrap="off"
                readOnly={doc.readOnly || saving || confirmDiscard}
                aria-label={name}
                onChange={(event) => {
                  setDraft(event.target.value);
                  setLastAction(null);
                }}
                onScroll={(event) => {
                  if (gutter.current) gutter.current.scrollTop = event.currentTarget.scrollTop;
                }}
                data-testid="remote-editor-text"
              />
            </div>
          ) : null}
          {shownError ? (
            <div className="kx-alert m-3 text-[12.5px]" role="alert" data-testid="remote-editor-error">
              <div data-testid="remote-editor-error-text">{shownError.text}</div>
              {shownError.detail !== null ? (
                <div className="mt-1 break-words font-mono text-[11.5px]" data-testid="remote-editor-error-detail">
                  {shownError.detail}
                </div>
              ) : null}
            </div>
          ) : null}
        </div>

        {doc ? (
          <footer className="kx-dialog-footer items-center text-[12px]">
            <div className="mr-auto flex min-w-0 flex-col">
              <span className="text-kx-text-2" data-testid="remote-editor-status">
                {status}
              </span>
              {previous ? <span className="text-kx-text-3">{t.previousRetention}</span> : null}
            </div>
            {confirmDiscard ? (
              <>
                <span className="font-semibold" role="alert">
                  {t.confirmDiscard}
                </span>
                <button type="button" className="kx-btn h-7 px-3" onClick={() => setConfirmDiscard(false)} data-testid="remote-editor-keep">
                  {t.continueEditing}
                </button>
                <button type="button" className="kx-btn kx-btn-primary h-7 px-3" onClick={onClose} data-testid="remote-editor-discard">
                  {t.discard}
                </button>
              </>
            ) : review ? (
              <>
                <button type="button" className="kx-btn h-7 px-3" disabled={saving} onClick={leaveReview} data-testid="remote-editor-back">
                  {t.backToEdit}
                </button>
                <button
                  type="button"
                  className="kx-btn kx-btn-primary h-7 px-3"
                  disabled={saving}
                  onClick={() => void confirmReview()}
                  data-testid="remote-editor-confirm"
                >
                  {saving ? t.saving : review.kind === "save" ? t.save : t.restore}
                </button>
              </>
            ) : writable ? (
              <>
                {previous ? (
                  <button type="button" className="kx-btn h-7 px-3" onClick={() => openReview("restore")} data-testid="remote-editor-previous">
                    {t.previousVersion}
                  </button>
                ) : null}
                <button
                  type="button"
                  className="kx-btn kx-btn-primary h-7 px-3"
                  disabled={!dirty || saving}
                  onClick={() => openReview("save")}
                  data-testid="remote-editor-review-changes"
                >
                  {t.reviewChanges}
                </button>
              </>
            ) : null}
          </footer>
        ) : null}
      </div>
    </div>
  );
}

function ReviewPanel({
  review,
  dirty,
  regionRef,
}: {
  review: Review;
  dirty: boolean;
  regionRef: RefObject<HTMLDivElement>;
}) {
  const t = useDictionary().remoteEdit;
  const { diff } = review;
  const notes = reviewNotes(review, t);
  const clipped = diff.lines.some((line) => line.clippedStart || line.clippedEnd);
  return (
    <div
      ref={regionRef}
      tabIndex={0}
      role="region"
      aria-label={review.kind === "save" ? t.reviewSave : t.reviewRestore}
      className="min-h-0 flex-1 overflow-auto p-4 text-[12.5px] outline-none kx-scrollbar"
      data-testid="remote-editor-review"
      data-kind={review.kind}
    >
      <div className="text-[13px] font-semibold">{review.kind === "save" ? t.reviewSave : t.reviewRestore}</div>
      <div className="text-kx-text-3">{review.kind === "save" ? t.compareDraft : t.comparePrevious}</div>
      {review.kind === "restore" && dirty ? (
        <div className="mt-2 rounded border border-kx-amber-border bg-kx-amber-bg px-2 py-1 text-kx-amber-text">{t.restoreDraftWarning}</div>
      ) : null}
      {notes.map((note) => (
        <div key={note} className="mt-2 text-kx-text-2" data-testid="remote-editor-note">
          {note}
        </div>
      ))}
      {diff.lines.length > 0 ? (
        <>
          <div className="mt-3 font-semibold" data-testid="remote-editor-diff-summary">
            {diff.exact ? t.diffSummary(diff.removed, diff.added) : t.diffRegion(diff.removed, diff.added)}
          </div>
          {!diff.exact ? <div className="text-kx-text-3">{t.diffAlignmentLimited}</div> : null}
          {diff.removed + diff.added > diff.lines.length ? (
            <div className="text-kx-text-3">{t.diffLinesLimited(diff.lines.length)}</div>
          ) : null}
          {clipped ? <div className="text-kx-text-3">{t.diffTextLimited}</div> : null}
          <div className="mt-2 overflow-x-auto rounded border border-kx-border-subtle font-mono text-[12px]">
            {diff.lines.map((line, index) => {
              const removed = line.kind === "removed";
              return (
                <div
                  key={index}
                  className={`flex whitespace-pre ${removed ? "bg-kx-rose-bg text-kx-rose-text" : "bg-kx-emerald-bg text-kx-emerald-text"}`}
                  aria-label={removed ? t.diffRemovedLine(line.number) : t.diffAddedLine(line.number)}
                  data-testid="remote-editor-diff-line"
                  data-kind={line.kind}
                >
                  <span className="w-12 shrink-0 select-none pr-2 text-right opacity-70">{line.number}</span>
                  <span className="w-4 shrink-0 select-none">{removed ? "−" : "+"}</span>
                  <span>
                    {line.clippedStart ? "…" : ""}
                    {line.text}
                    {line.clippedEnd ? "…" : ""}
                  </span>
                </div>
              );
            })}
          </div>
        </>
      ) : (
        <div className="mt-3 text-kx-text-3">{t.diffNoLineChanges}</div>
      )}
    </div>
  );
}
