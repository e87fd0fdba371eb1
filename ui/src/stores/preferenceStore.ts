// The client preference record, read once from local storage and written back on every change.

import { create } from "zustand";
import {
  CLIENT_PREFERENCES_STORAGE_KEY,
  normalizePreferences,
  parseStoredPreferences,
  type ClientPreferences,
} from "../preferences/clientPreferences";
import { readStored, writeStored } from "../lib/storage";

export interface PreferenceStore {
  preferences: ClientPreferences;
  /** Merges the change over the current record, validates the result, stores it and publishes it. */
  update(change: Partial<ClientPreferences>): void;
}

export function createPreferenceStore() {
  return create<PreferenceStore>()((set, get) => ({
    preferences: parseStoredPreferences(readStored(CLIENT_PREFERENCES_STORAGE_KEY)),
    update(change) {
      const next = normalizePreferences({ ...get().preferences, ...change });
      writeStored(CLIENT_PREFERENCES_STORAGE_KEY, JSON.stringify(next));
      set({ preferences: next });
    },
  }));
}

export const usePreferenceStore = createPreferenceStore();
