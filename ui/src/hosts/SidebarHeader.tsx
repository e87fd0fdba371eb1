// The top of the host sidebar: the navigation block, the saved-host heading with its count and
// the "New" button, the search field with the protocol filter, and the notice line.

import { Compass, Layers, Plus, Search, Server } from "lucide-react";
import type { ReactNode } from "react";
import type { LocaleDictionary } from "../i18n/dictionary";
import { PROTOCOL_FILTERS, type ProtocolFilter } from "../models/hostDisplay";

export interface SidebarHeaderProps {
  text: LocaleDictionary["hostSidebar"];
  /** Null while the library is first read. */
  hostCount: number | null;
  query: string;
  filter: ProtocolFilter;
  notice: string | null;
  overviewShown: boolean;
  onShowHosts(): void;
  onOpenWorkspaces?(): void;
  onOpenGuide?(): void;
  /** Gets the "New" button's box, for the menu that opens beside it. */
  onOpenNewMenu(rect: DOMRect): void;
  onQuery(query: string): void;
  onFilter(filter: ProtocolFilter): void;
}

export function SidebarHeader(props: SidebarHeaderProps) {
  const { text } = props;
  const navButton = (label: string, icon: ReactNode, onClick: (() => void) | undefined, testId: string, current = false) => (
    <button
      type="button"
      className={`flex h-8 w-full items-center gap-2 rounded-lg px-2 text-[12.5px] hover:bg-kx-hover disabled:opacity-50${
        current ? " bg-kx-subtle text-kx-text-1" : " text-kx-text-2"
      }`}
      aria-current={current ? "page" : undefined}
      disabled={!onClick}
      onClick={onClick}
      data-testid={testId}
    >
      {icon}
      {label}
    </button>
  );

  return (
    <>
      <nav aria-label={text.navigation} className="flex flex-col gap-0.5 border-b border-kx-border-subtle p-2">
        {navButton(text.hosts, <Server size={14} aria-hidden="true" />, props.onShowHosts, "sidebar-nav-hosts", props.overviewShown)}
        {navButton(text.workspaces, <Layers size={14} aria-hidden="true" />, props.onOpenWorkspaces, "sidebar-nav-workspaces")}
        {navButton(text.guide, <Compass size={14} aria-hidden="true" />, props.onOpenGuide, "sidebar-nav-guide")}
      </nav>
      <div className="flex flex-col gap-2 p-2">
        <div className="flex items-center justify-between px-1">
          <span className="text-[11.5px] font-medium text-kx-text-2">
            {text.saved}{" "}
            {props.hostCount !== null ? <span className="text-kx-text-3" data-testid="sidebar-host-total">{props.hostCount}</span> : null}
          </span>
          <button
            type="button"
            className="kx-text-btn h-7"
            aria-haspopup="menu"
            onClick={(event) => props.onOpenNewMenu(event.currentTarget.getBoundingClientRect())}
            data-testid="sidebar-new"
          >
            <Plus size={13} aria-hidden="true" />
            {text.createMenuBtn}
          </button>
        </div>
        <div className="flex gap-1.5">
          <label className="relative min-w-0 flex-1">
            <Search size={13} className="pointer-events-none absolute left-2 top-2.5 text-kx-text-3" aria-hidden="true" />
            <input
              type="search"
              className="kx-field h-8 pl-7"
              placeholder={text.filterPlaceholder}
              aria-label={text.filterPlaceholder}
              value={props.query}
              onChange={(event) => props.onQuery(event.target.value)}
              data-testid="sidebar-search"
            />
          </label>
          <select
            className="kx-select h-8 w-[92px] shrink-0"
            aria-label={text.protocol}
            value={props.filter}
            onChange={(event) => props.onFilter(event.target.value as ProtocolFilter)}
            data-testid="sidebar-protocol-filter"
          >
            {PROTOCOL_FILTERS.map((value) => (
              <option key={value} value={value}>
                {value === "all" ? text.filterAll : value === "ssh" ? "SSH" : "FTP/S"}
              </option>
            ))}
          </select>
        </div>
        {props.notice !== null ? (
          <p role="status" className="break-words px-1 text-[11.5px] text-kx-sky-text" data-testid="sidebar-notice">
            {props.notice}
          </p>
        ) : null}
      </div>
    </>
  );
}
