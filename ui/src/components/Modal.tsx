// A modal dialog: focus moves in when it opens and back when it closes, Tab and Shift+Tab cycle
// through its controls, and Escape closes it unless `canClose` is false (a save or an import is
// running). The key stops at the dialog.

import { useEffect, useId, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { currentFocus, focusableWithin, restoreFocus } from "./focus";

export interface ModalProps {
  title: string;
  onClose(): void;
  children: ReactNode;
  /** The control focused first; the first control of the dialog when not given. */
  initialFocus?: RefObject<HTMLElement | null>;
  canClose?: boolean;
  className?: string;
  testId?: string;
  /** Shown as the dialog's heading when true; otherwise the title only names the dialog. */
  showTitle?: boolean;
  /** "alertdialog" for dialogs that ask the user to confirm something. */
  role?: "dialog" | "alertdialog";
}

export function Modal({
  title,
  onClose,
  children,
  initialFocus,
  canClose = true,
  className = "",
  testId,
  showTitle = true,
  role = "dialog",
}: ModalProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const titleId = useId();

  useLayoutEffect(() => {
    const previous = currentFocus();
    const dialog = dialogRef.current;
    const target = initialFocus?.current ?? (dialog ? focusableWithin(dialog)[0] : null) ?? dialog;
    target?.focus();
    return () => restoreFocus(previous);
    // Focus moves in once, when the dialog opens; a later initialFocus must not pull it back.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const closeRef = useRef(onClose);
  useEffect(() => {
    closeRef.current = onClose;
  }, [onClose]);

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      if (canClose) closeRef.current();
      return;
    }
    if (event.key !== "Tab" || !dialogRef.current) return;
    const controls = focusableWithin(dialogRef.current);
    if (controls.length === 0) {
      event.preventDefault();
      return;
    }
    const index = controls.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey
      ? controls[index <= 0 ? controls.length - 1 : index - 1]
      : controls[index === -1 || index === controls.length - 1 ? 0 : index + 1];
    event.preventDefault();
    next?.focus();
  }

  return (
    <div className="kx-backdrop" data-testid={testId ? `${testId}-backdrop` : undefined}>
      <div
        ref={dialogRef}
        role={role}
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className={`kx-dialog ${className}`}
        onKeyDown={onKeyDown}
        data-testid={testId}
      >
        <h2 id={titleId} className={showTitle ? "px-5 pt-4 text-[15px] font-semibold" : "sr-only"}>
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}
