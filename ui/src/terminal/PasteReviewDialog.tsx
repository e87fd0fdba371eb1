// The review of a held paste: what would be typed (controls already removed) and into which pane.
// Focus starts on Cancel; Escape cancels.

import { useRef } from "react";
import { Modal } from "../components/Modal";
import { useDictionary } from "../stores/useDictionary";
import { pastePreview, stripPasteControls, type PasteReviewDecision } from "./pasteReview";

export interface PasteReviewDialogProps {
  text: string;
  decision: PasteReviewDecision;
  paneTitle: string;
  onAccept(): void;
  onCancel(): void;
}

export function PasteReviewDialog({ text, decision, paneTitle, onAccept, onCancel }: PasteReviewDialogProps) {
  const t = useDictionary();
  const cancelRef = useRef<HTMLButtonElement>(null);
  return (
    <Modal title={t.clientSettings.pasteTitle} onClose={onCancel} initialFocus={cancelRef} role="alertdialog" testId="paste-review">
      <div className="flex flex-col gap-3 p-4 text-[12.5px]">
        <div data-testid="paste-review-target">{t.clientSettings.pasteTarget(paneTitle)}</div>
        {decision.controls ? (
          <div className="kx-alert" role="note" data-testid="paste-review-controls">
            {t.terminal.pasteControlsRemoved}
          </div>
        ) : null}
        <pre className="kx-paste-text" data-testid="paste-review-text">
          {pastePreview(stripPasteControls(text))}
        </pre>
        <div className="flex justify-end gap-2">
          <button ref={cancelRef} type="button" className="kx-btn h-8 px-3" onClick={onCancel} data-testid="paste-review-cancel">
            {t.modal.cancel}
          </button>
          <button type="button" className="kx-btn kx-btn-primary h-8 px-3" onClick={onAccept} data-testid="paste-review-accept">
            {t.clientSettings.pasteAccept}
          </button>
        </div>
      </div>
    </Modal>
  );
}
