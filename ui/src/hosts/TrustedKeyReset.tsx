// The host editor's reset of an SSH host's trusted key: asked for, confirmed with the address it
// applies to, and then reported done. The editor runs the reset and keeps its state.

import type { HostEntry } from "../bridge";
import { addressLabel } from "../models/hostDisplay";
import { useDictionary } from "../stores/useDictionary";

export type KeyReset = "idle" | "confirm" | "pending" | "done";

interface TrustedKeyResetProps {
  host: HostEntry;
  state: KeyReset;
  notice: string | null;
  onAsk(): void;
  onCancel(): void;
  onConfirm(): void;
}

export function TrustedKeyReset({ host, state, notice, onAsk, onCancel, onConfirm }: TrustedKeyResetProps) {
  const text = useDictionary().hostEditor;
  return (
    <div className="flex flex-col gap-2" data-testid="host-editor-key-reset">
      {state === "confirm" ? (
        <>
          <p className="text-[12px] text-kx-text-2">{text.resetTrustedKeyExplanation(addressLabel(host))}</p>
          <div className="flex gap-2">
            <button type="button" className="kx-btn" onClick={onConfirm} data-testid="host-editor-key-reset-confirm">
              {text.resetTrustedKeyConfirm}
            </button>
            <button type="button" className="kx-btn" onClick={onCancel}>
              {text.cancel}
            </button>
          </div>
        </>
      ) : state === "done" ? null : (
        <button type="button" className="kx-btn self-start" onClick={onAsk}>
          {text.resetTrustedKey}
        </button>
      )}
      {notice !== null ? (
        <p role="status" className="text-[12px] text-kx-emerald-text">
          {notice}
        </p>
      ) : null}
    </div>
  );
}
