// The host-key question of a failed connect, shown over its pane. An unknown key may be trusted
// (pinned) and connected again; a changed key offers only Close: a pinned key is never replaced from
// here, the user resets it explicitly in the host editor first.

import { ShieldAlert, ShieldQuestion } from "lucide-react";
import { useEffect, useId, useRef } from "react";
import type { HostKeyChallenge } from "../bridge";
import { useDictionary } from "../stores/useDictionary";
import type { RouteRecord } from "./terminalText";

export interface HostKeyDialogProps {
  challenge: HostKeyChallenge;
  /** The last route record of the failed connect, for the hop line when the challenge has none. */
  lastRoute: RouteRecord | undefined;
  /** Focus the first button when the dialog appears (only while the pane is shown). */
  autoFocus: boolean;
  onDismiss(): void;
  onTrust(): void;
}

export function hostKeyHop(challenge: HostKeyChallenge, lastRoute: RouteRecord | undefined): { hop: number; total: number } | null {
  if (typeof challenge.hop === "number" && typeof challenge.total === "number") {
    return { hop: challenge.hop, total: challenge.total };
  }
  if (lastRoute && lastRoute.stage === "hostKey") return { hop: lastRoute.hop, total: lastRoute.total };
  return null;
}

/** Characters of a fingerprint's digest kept together on one line. */
export const FINGERPRINT_GROUP = 11;

/**
 * A fingerprint cut into the pieces a line may break between: the algorithm prefix ("SHA256:"),
 * then the digest in even groups. A narrow dialog wraps whole groups, so no character is ever left
 * alone on a line; the text copied is the fingerprint unchanged.
 */
export function fingerprintGroups(fingerprint: string): string[] {
  const colon = fingerprint.indexOf(":");
  const prefix = colon >= 0 ? fingerprint.slice(0, colon + 1) : "";
  const digest = fingerprint.slice(prefix.length);
  const count = Math.max(1, Math.ceil(digest.length / FINGERPRINT_GROUP));
  // Even groups: 43 characters become 11, 11, 11 and 10, never 11, 11, 11, 11 and a lone one.
  const size = Math.ceil(digest.length / count);
  const groups: string[] = [];
  for (let at = 0; at < digest.length; at += size) groups.push(digest.slice(at, at + size));
  return prefix ? [prefix, ...groups] : groups;
}

function Fingerprint({ value }: { value: string }) {
  return (
    <>
      {fingerprintGroups(value).map((group, index) => (
        <span key={index}>
          {index > 0 ? <wbr /> : null}
          {group}
        </span>
      ))}
    </>
  );
}

export function HostKeyDialog({ challenge, lastRoute, autoFocus, onDismiss, onTrust }: HostKeyDialogProps) {
  const t = useDictionary();
  const firstButton = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const mismatch = challenge.status === "mismatch";
  const hop = hostKeyHop(challenge, lastRoute);

  useEffect(() => {
    if (autoFocus) firstButton.current?.focus();
  }, [autoFocus]);

  // Fingerprints get the dialog's full width under their label, so one fits on a line.
  const rows: [string, string, string, boolean][] = [
    ["endpoint", t.terminal.hostKeyEndpoint, challenge.hostPort, false],
    ["algorithm", t.terminal.hostKeyAlgorithm, challenge.algorithm, false],
    ["fingerprint", t.terminal.hostKeyFingerprint, challenge.fingerprint, true],
  ];
  if (challenge.expectedFingerprint) rows.push(["expected", t.terminal.hostKeyExpected, challenge.expectedFingerprint, true]);

  return (
    <div className="kx-pane-overlay" data-testid="host-key-overlay">
      <div
        role="alertdialog"
        aria-labelledby={titleId}
        className={`kx-host-key ${mismatch ? "kx-host-key-mismatch" : ""}`}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.stopPropagation();
            onDismiss();
          }
        }}
        data-testid="host-key-dialog"
        data-status={challenge.status}
      >
        <div className="flex items-center gap-2">
          {mismatch ? <ShieldAlert size={18} aria-hidden /> : <ShieldQuestion size={18} aria-hidden />}
          <h3 id={titleId} className="text-[14px] font-semibold">
            {mismatch ? t.terminal.hostKeyMismatchTitle : t.terminal.hostKeyUnknownTitle}
          </h3>
        </div>
        {hop ? (
          <p className="text-[11.5px] text-kx-text-3" data-testid="host-key-hop">
            {t.route.hop(hop.hop, hop.total)}
          </p>
        ) : null}
        <p className="text-[12.5px] text-kx-text-2">{mismatch ? t.terminal.hostKeyMismatchDesc : t.terminal.hostKeyUnknownDesc}</p>
        <dl className="kx-host-key-rows">
          {rows.map(([id, label, value, fingerprint]) => (
            <div key={id} className={fingerprint ? "kx-host-key-wide" : "contents"}>
              <dt>{label}</dt>
              {fingerprint ? (
                <dd className="kx-host-key-fingerprint select-text font-mono" data-testid={`host-key-${id}`}>
                  <Fingerprint value={value} />
                </dd>
              ) : (
                <dd className="select-text break-all font-mono" data-testid={`host-key-${id}`}>
                  {value}
                </dd>
              )}
            </div>
          ))}
        </dl>
        <div className="flex justify-end gap-2">
          {mismatch ? (
            <button ref={firstButton} type="button" className="kx-btn" onClick={onDismiss} data-testid="host-key-close">
              {t.terminal.closeWarning}
            </button>
          ) : (
            <>
              <button ref={firstButton} type="button" className="kx-btn" onClick={onDismiss} data-testid="host-key-cancel">
                {t.modal.cancel}
              </button>
              <button type="button" className="kx-btn kx-btn-primary" onClick={onTrust} data-testid="host-key-trust">
                {t.terminal.trustAndConnect}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
