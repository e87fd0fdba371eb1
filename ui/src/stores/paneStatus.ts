// The connection state of every terminal pane, published by the panes themselves so that the tab
// strip can show each tab's real state on its dot without reaching into the panes.

import { create } from "zustand";
import type { SessionState } from "../bridge";

interface PaneStatusState {
  /** The state of each mounted terminal pane, by pane id. */
  states: Readonly<Record<string, SessionState>>;
  set(paneId: string, state: SessionState): void;
  remove(paneId: string): void;
}

export const usePaneStatusStore = create<PaneStatusState>()((set) => ({
  states: {},
  set: (paneId, state) =>
    set((current) => (current.states[paneId] === state ? current : { states: { ...current.states, [paneId]: state } })),
  remove: (paneId) =>
    set((current) => {
      if (!(paneId in current.states)) return current;
      const states = { ...current.states };
      delete states[paneId];
      return { states };
    }),
}));

// A tab shows the state that most needs the user's eye: one failed pane outweighs healthy ones.
const SEVERITY: Record<SessionState, number> = { connected: 0, connecting: 1, closed: 2, error: 3 };

/** The state a tab's dot shows for the states of its panes, or null when it has no terminal pane. */
export function tabDotState(states: readonly (SessionState | undefined)[]): SessionState | null {
  let shown: SessionState | null = null;
  for (const state of states) {
    if (state !== undefined && (shown === null || SEVERITY[state] > SEVERITY[shown])) shown = state;
  }
  return shown;
}
