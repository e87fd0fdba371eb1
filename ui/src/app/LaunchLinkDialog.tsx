// Shows a launch link for copying by hand when the clipboard could not take it. The field is
// focused and wholly selected, and selected again whenever it regains focus.

import { useRef } from "react";
import { Modal } from "../components/Modal";
import { copyToClipboard } from "../bridge";
import { useDictionary } from "../stores/useDictionary";
import { launchLinkFor } from "./launchLinks";

export function LaunchLinkDialog({ link, onClose }: { link: string; onClose(): void }) {
  const t = useDictionary();
  const fieldRef = useRef<HTMLInputElement>(null);
  return (
    <Modal
      title={t.desktopLaunch.linkLabel}
      onClose={onClose}
      initialFocus={fieldRef}
      className="w-full max-w-[480px]"
      testId="launch-link"
    >
      <div className="px-5 pb-4 pt-2">
        <p className="text-[13px] text-kx-text-2">{t.desktopLaunch.copyManually}</p>
        <input
          ref={fieldRef}
          readOnly
          value={link}
          aria-label={t.desktopLaunch.linkLabel}
          className="kx-field mt-3 font-mono select-text"
          onFocus={(event) => event.currentTarget.select()}
          data-testid="launch-link-field"
        />
      </div>
      <div className="kx-dialog-footer">
        <button type="button" className="kx-btn" onClick={onClose} data-testid="launch-link-close">
          {t.desktopLaunch.cancel}
        </button>
      </div>
    </Modal>
  );
}

/**
 * Copies a host's launch link. Resolves true when it reached the clipboard; otherwise hands the
 * link to `showForManualCopy` (the root opens this dialog with it) and resolves false.
 */
export async function copyLaunchLink(hostId: string, showForManualCopy: (link: string) => void): Promise<boolean> {
  const link = launchLinkFor(hostId);
  if (await copyToClipboard(link)) return true;
  showForManualCopy(link);
  return false;
}
