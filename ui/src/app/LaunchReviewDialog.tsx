// Asks the user to confirm a launch link before a saved SSH host is opened.

import { useRef } from "react";
import type { HostEntry } from "../bridge";
import { Modal } from "../components/Modal";
import { useDictionary } from "../stores/useDictionary";
import { hostAddress, jumpRoute } from "./launchLinks";

export interface LaunchReviewDialogProps {
  /** The saved SSH host the link names, or null when it names none. */
  host: HostEntry | null;
  onDismiss(): void;
  onConnect(host: HostEntry): void;
}

export function LaunchReviewDialog({ host, onDismiss, onConnect }: LaunchReviewDialogProps) {
  const t = useDictionary();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const route = host ? jumpRoute(host) : null;
  return (
    <Modal
      title={t.desktopLaunch.title}
      onClose={onDismiss}
      initialFocus={cancelRef}
      role="alertdialog"
      className="w-full max-w-[440px]"
      testId="launch-review"
    >
      <div className="px-5 pb-4 pt-2 text-[13px] text-kx-text-2">
        {host ? (
          <>
            <p>{t.desktopLaunch.description}</p>
            <div className="mt-3 rounded-xl border border-kx-border bg-kx-subtle p-3" data-testid="launch-review-host">
              <p className="truncate font-medium text-kx-text-1">{host.label}</p>
              <p className="truncate font-mono text-xs">{hostAddress(host)}</p>
              {route !== null ? (
                <p className="mt-2 truncate text-xs" data-testid="launch-review-route">
                  <span className="text-kx-text-3">{t.desktopLaunch.route}</span> <span className="font-mono">{route}</span>
                </p>
              ) : null}
            </div>
          </>
        ) : (
          <p data-testid="launch-review-no-profile">{t.desktopLaunch.noProfile}</p>
        )}
      </div>
      <div className="kx-dialog-footer">
        <button ref={cancelRef} type="button" className="kx-btn" onClick={onDismiss} data-testid="launch-review-dismiss">
          {t.desktopLaunch.cancel}
        </button>
        {host ? (
          <button
            type="button"
            className="kx-btn kx-btn-primary"
            onClick={() => onConnect(host)}
            data-testid="launch-review-connect"
          >
            {t.desktopLaunch.connect}
          </button>
        ) : null}
      </div>
    </Modal>
  );
}
