// The compose bar's command history: newest first, no duplicates, at most 40 entries; Up and Down
// browse it, and Down past the newest entry gives back what was typed before browsing began.

export const COMPOSE_HISTORY_LIMIT = 40;

export interface ComposeHistory {
  entries: readonly string[];
  /** −1 when not browsing, else the index of the entry shown. */
  position: number;
  /** The unsent text saved when browsing began. */
  saved: string;
}

export const emptyHistory: ComposeHistory = { entries: [], position: -1, saved: "" };

/** After a send: a non-blank text goes first (an equal older entry removed), browsing ends. */
export function remember(history: ComposeHistory, text: string): ComposeHistory {
  const entries =
    text.trim() === ""
      ? history.entries
      : [text, ...history.entries.filter((entry) => entry !== text)].slice(0, COMPOSE_HISTORY_LIMIT);
  return { entries, position: -1, saved: "" };
}

/** Up: the next older entry (stopping at the oldest); null when there is nothing to show. */
export function older(history: ComposeHistory, current: string): { history: ComposeHistory; text: string } | null {
  if (history.entries.length === 0) return null;
  const saved = history.position === -1 ? current : history.saved;
  const position = Math.min(history.position + 1, history.entries.length - 1);
  return { history: { ...history, position, saved }, text: history.entries[position]! };
}

/** Down while browsing: the next newer entry, or the saved text after the newest. */
export function newer(history: ComposeHistory): { history: ComposeHistory; text: string } | null {
  if (history.position === -1) return null;
  if (history.position === 0) return { history: { ...history, position: -1, saved: "" }, text: history.saved };
  const position = history.position - 1;
  return { history: { ...history, position }, text: history.entries[position]! };
}
