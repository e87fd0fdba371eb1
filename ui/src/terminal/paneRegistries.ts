// Module-level registries through which the rest of the interface reaches a terminal pane: its
// input handler and its text provider (keyed by pane id), and the opener of its log panel (keyed by
// tab id and pane id). A pane registers when its terminal is created and removes its entries when
// it is disposed; a removal never takes out a newer registration for the same key.

/**
 * Types or runs text in a pane's session. Answers true when the text was written to that session;
 * false when the pane is not the active pane of the visible tab, the session is no longer the
 * pane's, or broadcast input is on and may not be paused. Rejects when the write failed.
 */
export type PaneInputHandler = (
  sessionId: string,
  text: string,
  run: boolean,
  mayPauseBroadcast: boolean,
) => Promise<boolean>;

/** The pane's recent output as text. */
export type PaneTextProvider = () => string;

export type PaneLogOpener = () => void;

export interface Registry<T> {
  register(key: string, value: T): () => void;
  get(key: string): T | undefined;
}

export function createRegistry<T>(): Registry<T> {
  const entries = new Map<string, T>();
  return {
    register(key, value) {
      entries.set(key, value);
      return () => {
        if (entries.get(key) === value) entries.delete(key);
      };
    },
    get(key) {
      return entries.get(key);
    },
  };
}

const paneInputs = createRegistry<PaneInputHandler>();
const paneTextProviders = createRegistry<PaneTextProvider>();
const paneLogOpeners = createRegistry<PaneLogOpener>();

export const registerPaneInput = paneInputs.register;
export const getPaneInput = paneInputs.get;
export const registerPaneTextProvider = paneTextProviders.register;
export const getPaneTextProvider = paneTextProviders.get;

export function paneLogKey(tabId: string, paneId: string): string {
  return `${tabId}:${paneId}`;
}

export function registerPaneLogOpener(tabId: string, paneId: string, opener: PaneLogOpener): () => void {
  return paneLogOpeners.register(paneLogKey(tabId, paneId), opener);
}

/** Opens a pane's log panel; false when the pane has no opener registered. */
export function openPaneLogs(tabId: string, paneId: string): boolean {
  const opener = paneLogOpeners.get(paneLogKey(tabId, paneId));
  if (!opener) return false;
  opener();
  return true;
}
