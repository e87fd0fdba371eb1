// Which SSH session the session tools work on, and whether the forward form may be sent.

import type { PaneEntry } from "../models/tabModel";

export interface SessionChoice {
  sessionId: string;
  tabId: string;
  paneId: string;
  /** tab title · pane title; one title when both read the same (a tmux tab, a one-pane host tab) */
  label: string;
}

/** Every SSH pane with a session (tmux panes included), once per session, in pane order. */
export function sessionChoices(panes: readonly PaneEntry[]): SessionChoice[] {
  const seen = new Set<string>();
  const out: SessionChoice[] = [];
  for (const pane of panes) {
    if (pane.protocol !== "ssh" || !pane.sessionId || seen.has(pane.sessionId)) continue;
    seen.add(pane.sessionId);
    const label = pane.tabTitle === pane.title ? pane.title : `${pane.tabTitle} · ${pane.title}`;
    out.push({ sessionId: pane.sessionId, tabId: pane.tabId, paneId: pane.paneId, label });
  }
  return out;
}

/** The picked session, else the active pane's, else one of the active tab, else the first; null when none. */
export function chooseSession(
  choices: readonly SessionChoice[],
  picked: string | null,
  activeTab: { id: string; activePaneId?: string } | null,
): SessionChoice | null {
  return (
    choices.find((c) => c.sessionId === picked) ??
    (activeTab ? choices.find((c) => c.tabId === activeTab.id && c.paneId === activeTab.activePaneId) : undefined) ??
    (activeTab ? choices.find((c) => c.tabId === activeTab.id) : undefined) ??
    choices[0] ??
    null
  );
}

function portIn(text: string, min: number): boolean {
  if (!/^\d{1,5}$/.test(text)) return false;
  const n = Number(text);
  return n >= min && n <= 65535;
}

/** Local port empty or 0..65535, a host of 1 to 253 characters, a destination port 1..65535. */
export function validForward(localPort: string, host: string, remotePort: string): boolean {
  const trimmed = host.trim();
  return (localPort === "" || portIn(localPort, 0)) && trimmed.length > 0 && host.length <= 253 && portIn(remotePort, 1);
}
