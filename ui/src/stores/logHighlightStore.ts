// The log-marker switch: on unless the stored value is exactly "off".

import { create } from "zustand";
import { readStored, writeStored } from "../lib/storage";

export const LOG_HIGHLIGHTING_STORAGE_KEY = "tarnwick_terminal_log_highlighting";

export interface LogHighlightStore {
  highlightingEnabled: boolean;
  setHighlightingEnabled(enabled: boolean): void;
}

export function createLogHighlightStore() {
  return create<LogHighlightStore>()((set) => ({
    highlightingEnabled: readStored(LOG_HIGHLIGHTING_STORAGE_KEY) !== "off",
    setHighlightingEnabled(enabled) {
      writeStored(LOG_HIGHLIGHTING_STORAGE_KEY, enabled ? "on" : "off");
      set({ highlightingEnabled: enabled });
    },
  }));
}

export const useLogHighlightStore = createLogHighlightStore();
