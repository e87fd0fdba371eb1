// The seam between the tab store and the file connections of tabs. The store decides when a tab's
// file connection must be started; the connection flow itself (connect, reuse of a pane's SSH
// session, prompts, reconnect) lives with the file panes and registers itself here.

/** Starts the file connection of a tab or docked file tab, by id, if it is idle. */
export type FileConnectionStarter = (fileTabId: string) => void;

let starter: FileConnectionStarter | null = null;

/** Installs the starter; the returned function removes it again if it is still the one installed. */
export function setFileConnectionStarter(next: FileConnectionStarter): () => void {
  starter = next;
  return () => {
    if (starter === next) starter = null;
  };
}

export function startFileConnection(fileTabId: string): void {
  starter?.(fileTabId);
}
