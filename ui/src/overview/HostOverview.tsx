// The host overview: fills the main area while no tab is active. The saved hosts grouped by
// folder, as a list or as cards, with the sidebar's search and protocol filter, a filter for
// routed hosts, and a first-run card that leads to the guide, the import and the workspaces.

import { LayoutGrid, List, Plus } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode, type RefObject } from "react";
import type { HostEntry } from "../bridge";
import { ListIcon } from "../components/ListIcon";
import { addressLabel, filterIsActive, hostRoute, type ProtocolFilter } from "../models/hostDisplay";
import { useDictionary } from "../stores/useDictionary";
import { useHostLibrary } from "../stores/hostLibrary";
import { useSettledListSteps, type ListFilter } from "../stores/useListFilter";
import { fixedRange, useQuietOverscan, useViewport, variableRange } from "../lib/windowing";
import {
  OVERVIEW_METRICS,
  overviewGroupSteps,
  overviewLayout,
  prepareOverviewSearch,
  readOverviewView,
  storeOverviewView,
  type OverviewBlock,
  type OverviewView,
} from "./overviewGroups";

/**
 * Drawn beyond the visible part on each side, so fast scrolling shows no gaps; a search answer
 * draws the visible part alone, and this once typing has paused.
 */
const OVERSCAN_PX = 600;

export interface HostOverviewProps {
  onAddHost(): void;
  onImportHosts(): void;
  onOpenGuide(): void;
  onOpenWorkspaces(): void;
  onConnectHost(host: HostEntry, view: "terminal" | "files"): void;
  onEditHost(host: HostEntry): void;
}

export function HostOverview(props: HostOverviewProps) {
  const t = useDictionary();
  const text = t.hostOverview;
  const hosts = useHostLibrary((store) => store.hosts);
  const folders = useHostLibrary((store) => store.folders);
  const loading = useHostLibrary((store) => store.loading);
  // The filter buttons show the filter at once; the list follows it with the search.
  const filter = useHostLibrary((store) => store.selectedProtocolFilter);
  const [routedOnly, setRoutedOnly] = useState(false);
  const [view, setView] = useState<OverviewView>(readOverviewView);

  const ungroupedTitle = t.hostSidebar.ungroupedTitle;
  // The sidebar's search field drives this list too, grouped a slice at a time as the sidebar's rows
  // are, once typing pauses: a key never waits for it, and it renders once the groups are made.
  const build = useCallback(
    ({ query, filter: protocol }: ListFilter) => overviewGroupSteps(hosts, folders, query, protocol, routedOnly, ungroupedTitle),
    [hosts, folders, routedOnly, ungroupedTitle],
  );
  const {
    value: groups,
    input: { query: listQuery, filter: listFilter },
    stale,
  } = useSettledListSteps(build);
  // The search texts are built once the overview is drawn, so the first key does not pay for them.
  useEffect(() => {
    const handle = setTimeout(() => prepareOverviewSearch(hosts, folders, ungroupedTitle), 0);
    return () => clearTimeout(handle);
  }, [hosts, folders, ungroupedTitle]);
  const shown = groups.reduce((sum, group) => sum + group.hosts.length, 0);
  const anyRouted = useMemo(() => hosts.some((host) => hostRoute(host) !== null), [hosts]);
  // Only the groups and hosts in view are drawn; the body keeps the height of all of them.
  const scrollRef = useRef<HTMLDivElement>(null);
  const topRef = useRef<HTMLDivElement>(null);
  const viewport = useViewport(scrollRef);
  const bodyTop = useBottomEdge(topRef);
  const bodyWidth = Math.max(0, viewport.width - 64); // less the container's px-8
  const layout = useMemo(() => overviewLayout(groups, view, bodyWidth), [groups, view, bodyWidth]);
  const overscanPx = useQuietOverscan(groups, OVERSCAN_PX);

  const setFilter = (next: ProtocolFilter) => {
    useHostLibrary.getState().setProtocolFilter(next);
    setRoutedOnly(false);
  };
  const changeView = (next: OverviewView) => {
    setView(next);
    storeOverviewView(next);
  };
  const clearFilters = () => {
    useHostLibrary.getState().setSearchQuery("");
    setFilter("all");
  };

  const toggle = (pressed: boolean, label: string, onClick: () => void, testId: string, icon?: JSX.Element) => (
    <button
      type="button"
      className={`kx-btn${pressed ? " kx-btn-primary" : ""}`}
      aria-pressed={pressed}
      aria-label={icon ? label : undefined}
      title={icon ? label : undefined}
      onClick={onClick}
      data-testid={testId}
    >
      {icon ?? label}
    </button>
  );

  // A host is drawn again only when it, its place or the view changed (see DrawnHost); its buttons
  // reach the newest handlers through `latest`.
  const latest = useRef(props);
  latest.current = props;

  function hostItem(host: HostEntry, place: CSSProperties, lastInGroup: boolean) {
    const route = hostRoute(host);
    const card = view === "cards";
    return (
      <li
        key={host.id}
        className={`absolute overflow-hidden ${
          card ? "kx-card flex flex-col justify-center gap-2 p-3" : `flex items-center gap-3 px-3${lastInGroup ? "" : " border-b border-kx-border"}`
        }`}
        style={place}
        data-testid="overview-host"
        data-host-label={host.label}
      >
        <div className="flex min-w-0 flex-1 items-center gap-3">
          <span className="relative shrink-0 text-kx-text-2">
            <ListIcon name={host.protocol === "ssh" ? "server" : "hard-drive"} size={18} className="block" />
            <span
              className="absolute -right-1 -bottom-1 h-2 w-2 rounded-full"
              style={{ background: host.colorTag ?? "var(--kx-text-3)" }}
              aria-hidden="true"
            />
          </span>
          <div className="min-w-0">
            <div className="flex items-center gap-2">
              <span className="truncate text-[13px] font-medium">{host.label}</span>
              <span className="text-[10px] uppercase tracking-wide text-kx-text-3">{host.protocol.toUpperCase()}</span>
            </div>
            <div className="truncate text-xs text-kx-text-2">{addressLabel(host)}</div>
            {route !== null ? <div className="truncate text-xs text-kx-text-3">{text.viaRoute(route)}</div> : null}
          </div>
        </div>
        <div className="flex shrink-0 items-center gap-1.5">
          {host.protocol === "ssh" ? (
            <button
              type="button"
              className="kx-btn"
              aria-label={`${text.terminal}: ${host.label}`}
              onClick={() => latest.current.onConnectHost(host, "terminal")}
              data-testid="overview-terminal"
            >
              <ListIcon name="square-terminal" size={13} />
              {text.terminal}
            </button>
          ) : null}
          <button
            type="button"
            className="kx-btn"
            aria-label={`${text.files}: ${host.label}`}
            onClick={() => latest.current.onConnectHost(host, "files")}
            data-testid="overview-files"
          >
            <ListIcon name="folder-open" size={13} />
            {text.files}
          </button>
          <button
            type="button"
            className="kx-icon-btn"
            title={text.edit}
            aria-label={`${text.edit}: ${host.label}`}
            onClick={() => latest.current.onEditHost(host)}
            data-testid="overview-edit"
          >
            <ListIcon name="pencil" size={13} />
          </button>
        </div>
      </li>
    );
  }

  function body() {
    if (hosts.length === 0 && loading) return <p className="text-[13px] text-kx-text-2">{text.loading}</p>;
    if (hosts.length === 0)
      return (
        <div className="kx-card mx-auto mt-8 max-w-[520px] p-6 text-center" data-testid="overview-empty">
          <h2 className="text-[17px] font-semibold">{text.emptyTitle}</h2>
          <p className="mt-2 text-[13px] text-kx-text-2">{text.emptyDescription}</p>
          <div className="mt-4 flex justify-center gap-2">
            <button type="button" className="kx-btn kx-btn-primary" onClick={props.onOpenGuide} data-testid="overview-guide">
              {text.startGuide}
            </button>
            <button type="button" className="kx-btn" onClick={props.onImportHosts} data-testid="overview-import">
              {text.import}
            </button>
            <button type="button" className="kx-btn" onClick={props.onOpenWorkspaces} data-testid="overview-workspaces">
              {text.workspaces}
            </button>
          </div>
        </div>
      );
    // Groups worked out before the library was read say nothing about its hosts yet.
    if (shown === 0 && stale) return <p className="text-[13px] text-kx-text-2">{text.loading}</p>;
    if (shown === 0)
      return (
        <div className="mt-8 text-center" data-testid="overview-no-matches">
          <p className="text-[13px] text-kx-text-2">{text.noMatches}</p>
          <button type="button" className="kx-btn mt-3" onClick={clearFilters} data-testid="overview-reset">
            {text.reset}
          </button>
        </div>
      );
    const range = variableRange(layout.tops, viewport, overscanPx, bodyTop);
    return (
      <div className="relative shrink-0" style={{ height: layout.height }} data-testid="overview-body">
        {layout.blocks.slice(range.first, range.last).map(groupBlock)}
      </div>
    );
  }

  function groupBlock(block: OverviewBlock) {
    const m = OVERVIEW_METRICS;
    const { group, columns, pitch, itemHeight } = block;
    const itemsTop = block.top + m.header;
    const lines = fixedRange(block.lines, pitch, viewport, Math.ceil(overscanPx / pitch), bodyTop + itemsTop);
    const cards = view === "cards";
    const visible = group.hosts.slice(lines.first * columns, lines.last * columns);
    return (
      <section
        key={group.id}
        className="absolute inset-x-0"
        style={{ top: block.top, height: m.header + (block.lines > 0 ? block.lines * pitch - (pitch - itemHeight) : 0) }}
        aria-label={group.label}
        data-testid="overview-group"
      >
        <h3 className="flex items-center gap-2 text-xs font-semibold uppercase tracking-wide text-kx-text-3" style={{ height: m.header - 8, marginBottom: 8 }}>
          {group.label}
          <span className="font-normal">{group.hosts.length}</span>
        </h3>
        <ul
          className={cards ? "relative" : "relative rounded-lg border border-kx-border"}
          style={{ height: block.lines > 0 ? block.lines * pitch - (pitch - itemHeight) + (cards ? 0 : 2) : 0 }}
          data-view={view}
          data-testid="overview-hosts"
        >
          {visible.map((host, offset) => {
            const index = lines.first * columns + offset;
            const line = Math.floor(index / columns);
            const column = index % columns;
            const style = cards
              ? {
                  top: line * pitch,
                  height: itemHeight,
                  left: `calc((100% - ${(columns - 1) * m.cardGap}px) / ${columns} * ${column} + ${column * m.cardGap}px)`,
                  width: `calc((100% - ${(columns - 1) * m.cardGap}px) / ${columns})`,
                }
              : { top: line * pitch, height: itemHeight, left: 0, right: 0 };
            const last = index === group.hosts.length - 1;
            return <DrawnHost key={host.id} host={host} place={style} last={last} view={view} text={text} draw={hostItem} />;
          })}
        </ul>
      </section>
    );
  }

  return (
    <div ref={scrollRef} className="relative flex h-full flex-col overflow-auto px-8 py-6" data-testid="host-overview-content">
      <div ref={topRef} className="flex shrink-0 flex-col">
        <header className="mb-4 flex items-center gap-3">
          <h2 className="text-[19px] font-semibold">{text.title}</h2>
          {hosts.length > 0 ? (
            <span className="text-[13px] text-kx-text-2" data-testid="overview-count">
              {filterIsActive(listQuery, listFilter) ? text.showing(shown, hosts.length) : text.count(hosts.length)}
            </span>
          ) : null}
          <span className="flex-1" />
          <button type="button" className="kx-btn" onClick={props.onAddHost} data-testid="overview-new-host">
            <Plus size={13} aria-hidden="true" />
            {text.newHost}
          </button>
        </header>
        {hosts.length > 0 ? (
          <div className="mb-4 flex flex-wrap items-center gap-2">
            <div role="group" aria-label={text.filters} className="flex gap-1">
              {toggle(filter === "all", text.all, () => setFilter("all"), "overview-filter-all")}
              {toggle(filter === "ssh", "SSH", () => setFilter("ssh"), "overview-filter-ssh")}
              {toggle(filter === "ftp", "FTP / FTPS", () => setFilter("ftp"), "overview-filter-ftp")}
            </div>
            {anyRouted && filter === "ssh"
              ? toggle(routedOnly, t.chrome.routedOnly, () => setRoutedOnly(!routedOnly), "overview-routed-only")
              : null}
            <span className="flex-1" />
            <div role="group" aria-label={text.display} className="flex gap-1">
              {toggle(view === "list", text.list, () => changeView("list"), "overview-view-list", <List size={14} aria-hidden="true" />)}
              {toggle(view === "cards", text.cards, () => changeView("cards"), "overview-view-cards", <LayoutGrid size={14} aria-hidden="true" />)}
            </div>
          </div>
        ) : null}
      </div>
      {body()}
    </div>
  );
}

/**
 * Where the element in `ref` ends inside its scrolled container: where the list below it starts.
 * Read when its size changes, after the page's own layout, never while a list is drawn (a layout
 * read there lays the page out once more, in the middle of an answer's work).
 */
function useBottomEdge(ref: RefObject<HTMLElement>): number {
  const [edge, setEdge] = useState(0);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => setEdge(element.offsetTop + element.offsetHeight);
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(element);
    return () => observer?.disconnect();
  }, [ref]);
  return edge;
}

interface DrawnHostProps {
  host: HostEntry;
  place: CSSProperties;
  last: boolean;
  view: OverviewView;
  text: unknown;
  draw(host: HostEntry, place: CSSProperties, last: boolean): ReactNode;
}

function samePlace(a: CSSProperties, b: CSSProperties): boolean {
  return a.top === b.top && a.height === b.height && a.left === b.left && a.width === b.width && a.right === b.right;
}

/** A host of the overview, drawn again only when what it shows changed: a new answer to the search redraws only new hosts. */
const DrawnHost = memo(
  ({ host, place, last, draw }: DrawnHostProps) => <>{draw(host, place, last)}</>,
  (before, after) =>
    before.host === after.host &&
    before.last === after.last &&
    before.view === after.view &&
    before.text === after.text &&
    samePlace(before.place, after.place),
);
