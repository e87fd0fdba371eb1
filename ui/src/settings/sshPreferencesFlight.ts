// The dialog's copy of the backend's SSH preferences with at most one load or save in flight: a
// choice made while one runs is ignored, a failed save keeps the last confirmed values, and
// nothing is published after the dialog closed.

import type { SshInterval, SshPreferences } from "../bridge/types";

export interface SshPreferencesState {
  preferences: SshPreferences | null;
  busy: boolean;
  error: "load" | "save" | null;
}

export interface SshPreferencesBackend {
  getSshPreferences(): Promise<SshPreferences>;
  saveSshPreferences(preferences: SshPreferences): Promise<SshPreferences>;
}

export type SshTimerField = keyof SshPreferences;

export const SSH_INTERVALS: readonly SshInterval[] = [10, 15, 30, 60];

export class SshPreferencesFlight {
  private state: SshPreferencesState = { preferences: null, busy: false, error: null };
  private closed = false;

  constructor(
    private readonly api: SshPreferencesBackend,
    private readonly publish: (state: SshPreferencesState) => void,
  ) {}

  get current(): SshPreferencesState {
    return this.state;
  }

  /** Loads the record; ignored while a load or save runs. */
  load(): Promise<void> {
    return this.run(() => this.api.getSshPreferences(), "load");
  }

  /** Saves the loaded record with one field changed; ignored while busy or before a load. */
  choose(field: SshTimerField, value: SshInterval): Promise<void> {
    const loaded = this.state.preferences;
    if (!loaded || this.state.busy) return Promise.resolve();
    return this.run(() => this.api.saveSshPreferences({ ...loaded, [field]: value }), "save");
  }

  /** The dialog closed: later results are dropped. */
  close(): void {
    this.closed = true;
  }

  private async run(call: () => Promise<SshPreferences>, kind: "load" | "save"): Promise<void> {
    if (this.state.busy || this.closed) return;
    this.set({ busy: true });
    try {
      const preferences = await call();
      this.set({ preferences, busy: false, error: null });
    } catch {
      this.set({ busy: false, error: kind });
    }
  }

  private set(change: Partial<SshPreferencesState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...change };
    this.publish(this.state);
  }
}
