// The startup check as the interface sees it: ask the backend whether its storage opened, and
// keep only the answer of the latest request.

import { call as callBackend, errorText } from "../bridge";

export type StartupReason = "dataDirectory" | "vaultKey" | "storage";
export type RecoveryReason = StartupReason | "unavailable";

export type GateState =
  | { kind: "loading" }
  | { kind: "ready" }
  | { kind: "recovery"; reason: RecoveryReason; dataDirectory?: string };

export const GET_STARTUP_STATUS = "get_startup_status";
export const RETRY_STARTUP = "retry_startup";

const BACKEND_REASONS: readonly string[] = ["dataDirectory", "vaultKey", "storage"];

/**
 * The gate state for a status record from the backend. A record of any other shape is treated
 * like a failed check: the interface cannot tell that the storage is ready.
 */
export function gateStateFromStatus(status: unknown): GateState {
  if (typeof status !== "object" || status === null) return { kind: "recovery", reason: "unavailable" };
  const record = status as Record<string, unknown>;
  if (record.status === "ready") return { kind: "ready" };
  if (record.status === "recovery" && typeof record.reason === "string" && BACKEND_REASONS.includes(record.reason)) {
    const state: GateState = { kind: "recovery", reason: record.reason as StartupReason };
    if (typeof record.dataDirectory === "string" && record.dataDirectory !== "") state.dataDirectory = record.dataDirectory;
    return state;
  }
  return { kind: "recovery", reason: "unavailable" };
}

export interface StartupCheckView {
  state: GateState;
  retrying: boolean;
}

type Call = (command: typeof GET_STARTUP_STATUS | typeof RETRY_STARTUP) => Promise<unknown>;

/**
 * Runs status requests one at a time. Each request takes the next number and only the latest
 * number's outcome is applied; `cancel` retires the current number, so a late answer changes
 * nothing.
 */
export class StartupCheck {
  private latest = 0;
  private busy = false;

  constructor(
    private readonly apply: (update: Partial<StartupCheckView>) => void,
    private readonly call: Call = (command) => callBackend(command),
  ) {}

  async check(retry: boolean): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    const request = ++this.latest;
    if (retry) this.apply({ retrying: true });
    try {
      const status = await this.call(retry ? RETRY_STARTUP : GET_STARTUP_STATUS);
      if (request === this.latest) this.apply({ state: gateStateFromStatus(status) });
    } catch (error) {
      if (request === this.latest) {
        console.warn("Startup check failed:", errorText(error));
        this.apply({ state: { kind: "recovery", reason: "unavailable" } });
      }
    } finally {
      if (request === this.latest) {
        this.busy = false;
        this.apply({ retrying: false });
      }
    }
  }

  cancel(): void {
    this.latest += 1;
    this.busy = false;
  }
}
