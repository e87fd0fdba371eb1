// The drawn title bar: brand and sidebar button on the left, the search field in the middle, and
// the language switch, settings and the "More" menu on the right. Pressing an empty part of it
// drags the window.

import { PanelLeft, Search, Settings, SquareTerminal } from "lucide-react";
import type { ReactNode } from "react";
import { LanguageSwitch } from "../components/LanguageSwitch";
import type { MenuItem } from "../components/menuItems";
import { BRAND_NAME } from "../lib/brand";
import { useDictionary } from "../stores/useDictionary";
import { MoreMenu } from "./MoreMenu";
import { onWindowDragMouseDown } from "../components/windowChrome";

export interface TitleBarProps {
  /** Leaves room for the system's window buttons (macOS, not in full screen). */
  macInset: boolean;
  overviewShown: boolean;
  onShowHosts(): void;
  sidebarOpen: boolean;
  onToggleSidebar(): void;
  /** Opens the command palette; the field is disabled while there is none. */
  onOpenSearch?(): void;
  /** The command palette, drawn in place of the plain search field. */
  palette?: ReactNode;
  onOpenSettings(): void;
  menuItems: readonly MenuItem[];
  fullscreenFailed: boolean;
  /** Extra controls at the start of the right column (update badge, assistant button). */
  rightExtras?: ReactNode;
}

export function TitleBar(props: TitleBarProps) {
  const t = useDictionary();
  const sidebarTip = props.sidebarOpen ? t.titleBar.toggleSidebarHide : t.titleBar.toggleSidebarShow;
  return (
    <>
      <header
        className={`kx-titlebar select-none${props.macInset ? " kx-titlebar-mac" : ""}`}
        onMouseDown={onWindowDragMouseDown}
        data-testid="title-bar"
      >
        <div className="flex min-w-0 items-center gap-1.5">
          <button
            type="button"
            className="kx-brand"
            title={t.desktopNav.hosts}
            aria-current={props.overviewShown ? "page" : undefined}
            onClick={props.onShowHosts}
            data-testid="brand-button"
          >
            <span className="kx-brand-mark">
              <SquareTerminal size={14} aria-hidden="true" />
            </span>
            {BRAND_NAME}
          </button>
          <button
            type="button"
            className="kx-icon-btn"
            title={sidebarTip}
            aria-label={sidebarTip}
            aria-pressed={props.sidebarOpen}
            aria-controls="tarnwick-asset-sidebar"
            onClick={props.onToggleSidebar}
            data-testid="sidebar-toggle"
          >
            <PanelLeft size={16} aria-hidden="true" />
          </button>
        </div>
        <div className="flex min-w-0 justify-center">
          {props.palette ?? (
            <button
              type="button"
              className="kx-search"
              disabled={!props.onOpenSearch}
              onClick={props.onOpenSearch}
              data-testid="search-field"
            >
              <Search size={14} aria-hidden="true" />
              <span className="truncate">{t.chrome.search}</span>
            </button>
          )}
        </div>
        <div className="flex min-w-0 items-center justify-end gap-1.5">
          {props.rightExtras}
          <LanguageSwitch />
          <button
            type="button"
            className="kx-icon-btn"
            title={t.appearanceSettings.title}
            aria-label={t.appearanceSettings.title}
            onClick={props.onOpenSettings}
            data-testid="settings-button"
          >
            <Settings size={16} aria-hidden="true" />
          </button>
          <MoreMenu items={props.menuItems} />
        </div>
      </header>
      {props.fullscreenFailed ? (
        <p role="status" className="px-4 py-1 text-xs text-kx-rose-text" data-testid="fullscreen-failed">
          {t.chrome.fullscreenFailed}
        </p>
      ) : null}
    </>
  );
}
