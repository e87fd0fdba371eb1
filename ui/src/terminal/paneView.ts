// What a terminal pane shows, decided from its connection state: the header's status line and
// buttons, whether a fit applies, and whether the terminal may take focus.

import type { LocaleDictionary } from "../i18n/dictionary";
import type { PaneLeaf } from "../models/paneTree";
import type { PaneConnectionView, PaneKind } from "./paneConnection";
import { routeProgressText } from "./terminalText";

/** The line under the pane title. */
export function statusLine(t: LocaleDictionary, view: PaneConnectionView, kind: PaneKind, pane: PaneLeaf): string {
  const last = view.route[view.route.length - 1];
  if (view.state === "connecting" && last) return routeProgressText(t, last);
  if (view.state !== "connected") return view.statusText;
  if (kind === "local") return view.statusText !== pane.title ? view.statusText : "";
  return pane.subtitle !== undefined && pane.subtitle !== pane.title ? pane.subtitle : "";
}

/** The route button: an SSH pane with route records, over several hops or after a failure. */
export function showsRouteButton(view: PaneConnectionView, pane: PaneLeaf): boolean {
  const last = view.route[view.route.length - 1];
  return pane.protocol === "ssh" && last !== undefined && (last.total > 1 || view.state === "error");
}

export function showsReconnectButton(view: PaneConnectionView, kind: PaneKind): boolean {
  return (
    (view.state === "closed" || view.state === "error") &&
    view.challenge === null &&
    kind !== "tmux" &&
    view.countdown === null
  );
}

/** Containers this small (in either direction) are not fitted. */
export const MIN_FIT_SIZE_PX = 20;

/**
 * The size a fit resizes the terminal to, or null when nothing changes: the container must be
 * larger than 20 pixels both ways, and a proposal under 2 columns or 1 row is ignored.
 */
export function fitResize(
  container: { width: number; height: number },
  proposal: { cols: number; rows: number } | undefined,
  current: { cols: number; rows: number },
): { cols: number; rows: number } | null {
  if (container.width <= MIN_FIT_SIZE_PX || container.height <= MIN_FIT_SIZE_PX || !proposal) return null;
  const { cols, rows } = proposal;
  if (!Number.isFinite(cols) || !Number.isFinite(rows) || cols < 2 || rows < 1) return null;
  if (cols === current.cols && rows === current.rows) return null;
  return { cols, rows };
}

/** Marks the pane's log and route controls; focus there stays where it is. */
export const KEEP_FOCUS_ATTRIBUTE = "data-keep-focus";

/**
 * Whether focusing the terminal is allowed now: not while a modal dialog is open, and not while
 * focus is on the pane's own log or route controls.
 */
export function mayFocusTerminal(doc: Document, paneRoot: Element | null): boolean {
  if (doc.querySelector('[role="dialog"][aria-modal="true"], [role="alertdialog"][aria-modal="true"]')) return false;
  const active = doc.activeElement;
  if (paneRoot && active && paneRoot.contains(active) && active.closest(`[${KEEP_FOCUS_ATTRIBUTE}]`)) return false;
  return true;
}

/**
 * Whether focus has moved on from `before` to another element (not just fallen back to the page,
 * as it does when the focused element goes away). A pane shown a frame ago then leaves the focus
 * where the user put it.
 */
export function focusMovedSince(doc: Document, before: Element | null): boolean {
  const active = doc.activeElement;
  return active !== null && active !== before && active !== doc.body;
}

/** What the pane layer hands each terminal pane. */
export interface TerminalViewProps {
  tabId: string;
  pane: PaneLeaf;
  isActivePane: boolean;
  hasMultiplePanes: boolean;
  /** The tab is the active tab and is not in "files" view. */
  isTabVisible: boolean;
}
