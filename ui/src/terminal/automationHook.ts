// A seam for end-to-end tests, present only when a WebDriver session drives the page: the text a
// pane shows, so tests read what the user sees instead of the terminal's internals.

type PaneTextReader = () => string;

declare global {
  interface Window {
    __tarnwickPaneText?: (paneId: string) => string | null;
  }
}

const readers = new Map<string, PaneTextReader>();

function automated(): boolean {
  return typeof navigator !== "undefined" && navigator.webdriver === true;
}

/** Registers a pane's reader under automation; the returned function removes it again. */
export function registerAutomationPaneText(paneId: string, reader: PaneTextReader): () => void {
  if (!automated()) return () => {};
  readers.set(paneId, reader);
  window.__tarnwickPaneText ??= (id: string) => readers.get(id)?.() ?? null;
  return () => {
    if (readers.get(paneId) === reader) readers.delete(paneId);
  };
}
