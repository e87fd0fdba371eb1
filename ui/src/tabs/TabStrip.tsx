// The strip of tabs under the title bar: one entry per tab with its dot, title and close button,
// the local-shell button, the sync button and the view switch of an SSH tab, the context menus,
// and the gestures that dock one SSH tab into another (drag, or Alt+Shift and an arrow).

import "./tabs.css";
import { Plus, Radio, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent } from "react";
import { onWindowDragMouseDown } from "../components/windowChrome";
import { ContextMenu } from "../components/ContextMenu";
import type { MenuItem } from "../components/menuItems";
import { useDictionary } from "../stores/useDictionary";
import { isMacPlatform } from "../lib/platform";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore, type DockSide } from "../stores/tabStore";
import { DockDragController, TAB_ENTRY_ATTRIBUTE } from "./dockDrag";
import { useDockStore } from "./dockStore";
import { DOCK_TAB_ATTRIBUTE } from "./dockTarget";
import { shortcutLabels } from "../models/shortcuts";
import { FALLBACK_TAB_COLOR, isDockable, tabShowsPanes, type Tab, type ViewMode } from "../models/tabModel";
import { stripMenuItems, tabMenuItems } from "./tabMenus";
import { tabDotState, usePaneStatusStore } from "../stores/paneStatus";
import { leavesOf } from "../models/paneTree";

export interface TabStripProps {
  /** Opens the quick-connect editor. */
  onQuickConnect?: () => void;
  /** Opens the session tools on their forwarding view. */
  onOpenPortForwarding?: () => void;
}

const DOCK_KEYS: Readonly<Record<string, DockSide>> = {
  ArrowLeft: "left",
  ArrowRight: "right",
  ArrowUp: "top",
  ArrowDown: "bottom",
};

/** The side an Alt+Shift+arrow press docks to, or null for any other key. */
export function dockKeySide(event: Pick<KeyboardEvent, "key" | "altKey" | "shiftKey" | "ctrlKey" | "metaKey">): DockSide | null {
  if (!event.altKey || !event.shiftKey || event.ctrlKey || event.metaKey) return null;
  return DOCK_KEYS[event.key] ?? null;
}

function useDockDrag(): DockDragController {
  const controller = useMemo(
    () =>
      new DockDragController({
        isDockable: (id) => isDockable(useTabStore.getState().tabs.find((tab) => tab.id === id)),
        tabExists: (id) => useTabStore.getState().tabs.some((tab) => tab.id === id),
        activeTabId: () => useTabStore.getState().activeTabId,
        setActiveTab: (id) => useTabStore.getState().setActiveTab(id),
        dock: (source, target, side, paneId) => useTabStore.getState().dockSshTab(source, target, side, paneId),
        start: (id) => useDockStore.getState().start(id),
        preview: (target) => useDockStore.getState().preview(target),
        clear: () => useDockStore.getState().clear(),
      }),
    [],
  );

  useEffect(() => {
    const down = (event: PointerEvent) => controller.pointerDown(event);
    const move = (event: PointerEvent) => controller.pointerMove(event);
    const up = (event: PointerEvent) => controller.pointerUp(event);
    const cancel = (event: PointerEvent) => controller.pointerCancel(event);
    const key = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape" && controller.escape()) {
        event.preventDefault();
        event.stopPropagation();
      }
    };
    const blur = () => controller.blur();
    window.addEventListener("pointerdown", down, true);
    window.addEventListener("pointermove", move, true);
    window.addEventListener("pointerup", up, true);
    window.addEventListener("pointercancel", cancel, true);
    window.addEventListener("keydown", key, true);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("pointerdown", down, true);
      window.removeEventListener("pointermove", move, true);
      window.removeEventListener("pointerup", up, true);
      window.removeEventListener("pointercancel", cancel, true);
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("blur", blur);
      controller.blur();
    };
  }, [controller]);

  return controller;
}

interface OpenMenu {
  x: number;
  y: number;
  items: MenuItem[];
}

/**
 * The tab's dot: its colour while its panes are live, pulsing while one connects, a ring once one
 * has closed and the alarm colour once one has failed.
 */
function TabDot({ tab }: { tab: Tab }) {
  const state = usePaneStatusStore((store) =>
    tabDotState(leavesOf(tab.splitTree).map((leaf) => store.states[leaf.paneId])),
  );
  const colour = tab.colorTag || FALLBACK_TAB_COLOR;
  return (
    <span
      className="kx-tab-dot"
      style={{ "--kx-tab-dot": colour } as CSSProperties}
      data-state={state ?? undefined}
      data-testid="tab-dot"
    />
  );
}

export function TabStrip({ onQuickConnect, onOpenPortForwarding }: TabStripProps) {
  const t = useDictionary();
  const tabs = useTabStore((state) => state.tabs);
  const activeTabId = useTabStore((state) => state.activeTabId);
  const broadcastEnabled = useTabStore((state) => state.broadcastEnabled);
  const dropTabId = useDockStore((state) => (state.target && state.target.paneId === undefined ? state.target.tabId : null));
  const hosts = useHostLibrary((state) => state.hosts);
  const mac = useMemo(() => isMacPlatform(), []);
  const labels = shortcutLabels(mac);
  const drag = useDockDrag();
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const listRef = useRef<HTMLDivElement>(null);

  if (tabs.length === 0) return null;
  const store = useTabStore.getState;
  const active = tabs.find((tab) => tab.id === activeTabId);
  const menuContext = { t, newLocalShortcut: labels.newLocalTab, openQuickConnect: onQuickConnect };

  function openStripMenu(event: MouseEvent<HTMLElement>) {
    if ((event.target as Element).closest(`[${TAB_ENTRY_ATTRIBUTE}]`)) return;
    event.preventDefault();
    setMenu({ x: event.clientX, y: event.clientY, items: stripMenuItems({ ...menuContext, store: store() }) });
  }

  function openTabMenu(event: MouseEvent<HTMLElement>, tab: Tab) {
    event.preventDefault();
    event.stopPropagation();
    setMenu({
      x: event.clientX,
      y: event.clientY,
      items: tabMenuItems({ ...menuContext, store: store(), tab, hosts, openPortForwarding: onOpenPortForwarding }),
    });
  }

  function onEntryKeyDown(event: KeyboardEvent<HTMLDivElement>, tab: Tab) {
    const side = dockKeySide(event);
    if (side !== null) {
      const target = store().activeTabId;
      if (target !== null && store().dockSshTab(tab.id, target, side)) {
        event.preventDefault();
        event.stopPropagation();
      }
      return;
    }
    if ((event.key === "Enter" || event.key === " ") && event.target === event.currentTarget) {
      event.preventDefault();
      store().setActiveTab(tab.id);
    }
  }

  const showSync = tabShowsPanes(active) || broadcastEnabled;
  const views: [ViewMode, string][] = [
    ["terminal", t.titleBar.termOnly],
    ["split", t.workspaceUI.terminalAndFiles],
    ["files", t.titleBar.filesOnly],
  ];

  return (
    <nav
      className="kx-tabstrip"
      aria-label={t.chrome.tabs}
      onMouseDown={onWindowDragMouseDown}
      onContextMenu={openStripMenu}
      data-testid="tab-strip"
    >
      <div
        ref={listRef}
        role="tablist"
        aria-label={t.chrome.tabs}
        className="kx-no-scrollbar flex min-w-0 flex-1 items-center gap-1 overflow-x-auto"
        onWheel={(event) => {
          if (listRef.current && event.deltaY !== 0 && event.deltaX === 0) listRef.current.scrollLeft += event.deltaY;
        }}
      >
        {tabs.map((tab) => {
          const dockable = isDockable(tab);
          const selected = tab.id === activeTabId;
          return (
            <div
              key={tab.id}
              role="tab"
              tabIndex={0}
              aria-selected={selected}
              className="kx-tab-entry"
              title={dockable ? `${tab.title} · ${t.tabDocking.hint}` : tab.title}
              onClick={() => {
                if (!drag.wasJustDragged(tab.id)) store().setActiveTab(tab.id);
              }}
              onContextMenu={(event) => openTabMenu(event, tab)}
              onKeyDown={(event) => onEntryKeyDown(event, tab)}
              {...{ [TAB_ENTRY_ATTRIBUTE]: tab.id, [DOCK_TAB_ATTRIBUTE]: tab.id }}
              data-no-drag=""
              data-drop-target={dropTabId === tab.id ? "true" : undefined}
              data-dockable={dockable ? "true" : undefined}
              data-testid="tab"
            >
              <TabDot tab={tab} />
              <span className="min-w-0 truncate">{tab.title}</span>
              <button
                type="button"
                className="kx-tab-close"
                aria-label={`${t.titleBar.closeTab} ${tab.title}`}
                title={`${t.titleBar.closeTab} ${tab.title}`}
                onClick={(event) => {
                  event.stopPropagation();
                  store().closeTab(tab.id);
                }}
                data-testid="tab-close"
              >
                <X size={12} aria-hidden />
              </button>
            </div>
          );
        })}
      </div>
      <button
        type="button"
        className="kx-icon-btn shrink-0"
        title={`${t.sidebar.localTerminal} (${labels.newLocalTab})`}
        aria-label={`${t.sidebar.localTerminal} (${labels.newLocalTab})`}
        onClick={() => store().openLocalTab()}
        data-testid="tab-strip-new-local"
      >
        <Plus size={15} aria-hidden />
      </button>
      <div className="ml-auto flex shrink-0 items-center gap-2" data-no-drag="">
        {showSync ? (
          <button
            type="button"
            className="kx-sync-btn"
            aria-pressed={broadcastEnabled}
            title={broadcastEnabled ? t.workspaceUI.stopBroadcast : t.titleBar.syncInputTooltip}
            onClick={() => {
              const wasOn = store().broadcastEnabled;
              store().toggleBroadcast();
              if (wasOn) store().setComposeBarOpen(false);
            }}
            data-testid="tab-strip-sync"
          >
            <Radio size={13} aria-hidden />
            {broadcastEnabled ? t.chrome.syncActive : t.titleBar.syncInput}
          </button>
        ) : null}
        {active && active.kind === "ssh" && active.splitTree ? (
          <div className="kx-segmented" role="group" aria-label={t.chrome.sessionView} data-testid="view-switch">
            {views.map(([mode, label]) => (
              <button
                key={mode}
                type="button"
                aria-pressed={active.viewMode === mode}
                onClick={() => store().setTabViewMode(active.id, mode)}
                data-testid={`view-switch-${mode}`}
              >
                {label}
              </button>
            ))}
          </div>
        ) : null}
      </div>
      {menu ? <ContextMenu x={menu.x} y={menu.y} items={menu.items} onClose={() => setMenu(null)} testId="tab-menu" /> : null}
    </nav>
  );
}
