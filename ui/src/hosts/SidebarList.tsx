// The sidebar's list: a window over its flat rows (only the rows in view and a page around them
// are in the page, so ten thousand hosts scroll as lightly as ten), the empty library's card, and
// the "Ungrouped" drop zone a drag offers when no ungrouped host is shown.
//
// The list works out its rows itself (useSidebarModel): an answer to a search key renders this list
// and the rows that changed, never the sidebar around it (its header, search field and menus).

import { Plus } from "lucide-react";
import { useRef, type MutableRefObject, type ReactNode } from "react";
import type { LocaleDictionary } from "../i18n/dictionary";
import { fixedRange, useQuietOverscan, useViewport } from "../lib/windowing";
import { ROOT_DROP, type SidebarRow } from "./sidebarRows";
import { useSidebarModel, type SidebarView } from "./useSidebarModel";

export const SIDEBAR_ROW_HEIGHT = 30;
/**
 * Rows drawn beyond the visible ones on each side: a page, so paging and fast scrolling show no
 * gaps. A search answer draws the visible rows alone, and these once typing has paused.
 */
const OVERSCAN_ROWS = 24;

export interface SidebarListProps {
  text: LocaleDictionary["hostSidebar"];
  /** What the rows are worked out from, besides the search and protocol filter. */
  view: SidebarView;
  /** Draws a row; the element it gives must carry the row's key. */
  renderRow(row: SidebarRow): ReactNode;
  /** Clicks in the list before this time (performance.now()) belong to an earlier double-click. */
  ignoreClicksUntil: MutableRefObject<number>;
  /** The library is known to be empty: the card that leads to the first host. */
  empty: boolean;
  onAddFirstHost(): void;
  /** While a host is dragged: whether the pointer is on the "no folder" target. */
  dragging: { onRoot: boolean } | null;
}

export function SidebarList({ text, view, renderRow, ignoreClicksUntil, empty, onAddFirstHost, dragging }: SidebarListProps) {
  const { rows, query, needsRootDropZone } = useSidebarModel(view);
  const rootDropZone = dragging !== null && needsRootDropZone ? { target: dragging.onRoot } : null;
  const listRef = useRef<HTMLDivElement>(null);
  const viewport = useViewport(listRef);
  const overscan = useQuietOverscan(rows, OVERSCAN_ROWS);
  const { first, last } = fixedRange(rows.length, SIDEBAR_ROW_HEIGHT, viewport, overscan);
  // Contained in every way (its size comes from the sidebar, never from its rows): a search answer
  // that changes the rows and their height lays out, styles and paints the list alone, not the page
  // from its root down through the sidebar and the window around it.
  return (
    <div
      ref={listRef}
      className="relative min-h-0 flex-1 overflow-y-auto px-2 pb-2 [contain:strict]"
      onClickCapture={(event) => {
        // The first click of a double-click opens a host, and the tab strip that appears with
        // the first tab moves the rows; the second click must not act on whatever row slid
        // under the pointer. Not every source of clicks counts them, so time counts too.
        if (event.detail > 1 || performance.now() < ignoreClicksUntil.current) event.stopPropagation();
      }}
      data-folder-drop={ROOT_DROP}
      data-query={query}
      data-testid="sidebar-list"
    >
      {/* The rows in view stand in flow below a padding as tall as the rows before them: a row is
          one element of a fixed height, with no box or style of its own for its place. */}
      <div style={{ height: rows.length * SIDEBAR_ROW_HEIGHT, paddingTop: first * SIDEBAR_ROW_HEIGHT }}>
        {rows.slice(first, last).map(renderRow)}
      </div>
      {empty ? (
        <div className="flex flex-col items-start gap-2 px-2 pt-1 text-[12px] text-kx-text-3">
          <p>{text.emptyDesc}</p>
          <button type="button" className="kx-btn h-7 px-2.5 text-[12px]" onClick={onAddFirstHost} data-testid="sidebar-add-first-host">
            <Plus size={13} aria-hidden="true" />
            {text.addFirstHost}
          </button>
        </div>
      ) : null}
      {rootDropZone ? (
        <div
          className={`mt-2 flex h-10 items-center justify-center rounded-lg border border-dashed text-[12px] text-kx-text-3${
            rootDropZone.target ? " border-kx-sky-border bg-kx-sky-bg" : " border-kx-border"
          }`}
          data-folder-drop={ROOT_DROP}
          data-testid="sidebar-root-drop"
        >
          {text.ungroupedTitle}
        </div>
      ) : null}
    </div>
  );
}
