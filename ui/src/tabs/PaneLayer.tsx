// The layer that places every terminal pane of every tab. Panes of hidden tabs stay mounted but
// invisible and inert, so their sessions keep running and their output keeps arriving; switching
// tabs only changes visibility. The boxes are one flat list keyed by pane id, so a pane keeps its
// terminal when its tab is docked into another. The active tab's dividers resize its splits.

import "./tabs.css";
import { Component, lazy, Suspense, useMemo, useRef, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { useDictionary } from "../stores/useDictionary";
import { useTabStore } from "../stores/tabStore";
import { useDockStore } from "./dockStore";
import { DOCK_PANE_ATTRIBUTE, DOCK_TAB_ATTRIBUTE } from "./dockTarget";
import { dividerStyle, ratioFromPointer, rectStyle, type DividerBox } from "./layoutGeometry";
import { paneLayerLayout, type PaneBoxEntry } from "./paneLayout";
import { isDockable } from "../models/tabModel";

const TerminalView = lazy(() => import("../terminal/TerminalView"));

export const DIVIDER_KEY_STEP = 0.05;

/** Attributes that make a hidden box invisible to pointers, focus and assistive technology. */
export function hiddenBoxAttributes(visible: boolean): Record<string, string> {
  return visible ? {} : { inert: "", "aria-hidden": "true" };
}

/** Keeps one pane's failure (its chunk not loading, its terminal not starting) inside its own box. */
class PaneBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override render() {
    return this.state.failed ? <div className="absolute inset-0 bg-kx-pane" data-testid="pane-failed" /> : this.props.children;
  }
}

function DockOverlay({ paneId }: { paneId: string }) {
  const t = useDictionary();
  const target = useDockStore((state) => state.target);
  const chosen = target?.paneId === paneId ? target.side : null;
  const highlight: Record<string, string> = {
    left: "left-0 top-0 h-full w-1/2",
    right: "right-0 top-0 h-full w-1/2",
    top: "left-0 top-0 h-1/2 w-full",
    bottom: "left-0 bottom-0 h-1/2 w-full",
  };
  const labels = [
    ["left", "left-2 top-1/2 -translate-y-1/2", t.tabDocking.left],
    ["right", "right-2 top-1/2 -translate-y-1/2", t.tabDocking.right],
    ["top", "left-1/2 top-2 -translate-x-1/2", t.tabDocking.top],
    ["bottom", "left-1/2 bottom-2 -translate-x-1/2", t.tabDocking.bottom],
  ] as const;
  return (
    <div className="pointer-events-none absolute inset-0 z-30 rounded border-2 border-dashed border-kx-sky-border" data-testid="dock-overlay">
      {chosen ? <div className={`absolute bg-kx-sky-bg ${highlight[chosen]}`} data-testid="dock-highlight" data-side={chosen} /> : null}
      {labels.map(([side, place, label]) => (
        <span
          key={side}
          className={`absolute rounded-md bg-kx-popover px-2 py-0.5 text-[11px] ${place} ${
            chosen === side ? "font-semibold text-kx-sky-text" : "text-kx-text-2"
          }`}
          data-testid={`dock-label-${side}`}
        >
          {label}
        </span>
      ))}
    </div>
  );
}

function PaneBox({ box, showDockOverlay }: { box: PaneBoxEntry; showDockOverlay: boolean }) {
  const dockAttributes = box.visible ? { [DOCK_TAB_ATTRIBUTE]: box.tabId, [DOCK_PANE_ATTRIBUTE]: box.leaf.paneId } : {};
  return (
    <div
      className="absolute"
      style={{ ...rectStyle(box.rect), visibility: box.visible ? "visible" : "hidden", pointerEvents: box.visible ? "auto" : "none" }}
      {...hiddenBoxAttributes(box.visible)}
      {...dockAttributes}
      data-testid="pane-box"
      data-pane-id={box.leaf.paneId}
      data-tab-id={box.tabId}
      data-visible={box.visible ? "true" : "false"}
    >
      <PaneBoundary>
        <Suspense fallback={<div className="absolute inset-0 bg-kx-pane" aria-busy="true" data-testid="pane-loading" />}>
          <TerminalView
            tabId={box.tabId}
            pane={box.leaf}
            isActivePane={box.isActivePane}
            hasMultiplePanes={box.hasMultiplePanes}
            isTabVisible={box.visible}
          />
        </Suspense>
      </PaneBoundary>
      {showDockOverlay && box.visible ? <DockOverlay paneId={box.leaf.paneId} /> : null}
    </div>
  );
}

function Divider({ divider, tabId, layer }: { divider: DividerBox; tabId: string; layer: () => HTMLElement | null }) {
  const t = useDictionary();
  const dragging = useRef(false);
  const setRatio = (ratio: number) => useTabStore.getState().updateSplitRatio(tabId, divider.splitId, ratio);
  const horizontal = divider.direction === "horizontal";

  function onPointerDown(event: PointerEvent<HTMLDivElement>) {
    if (event.button !== 0) return;
    event.preventDefault();
    dragging.current = true;
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // Capture is a convenience; moves over the divider still resize.
    }
  }

  function onPointerMove(event: PointerEvent<HTMLDivElement>) {
    const element = layer();
    if (!dragging.current || !element) return;
    const rect = element.getBoundingClientRect();
    const ratio = ratioFromPointer(divider, rect, { x: event.clientX, y: event.clientY });
    if (ratio !== null) setRatio(ratio);
  }

  function onPointerEnd(event: PointerEvent<HTMLDivElement>) {
    dragging.current = false;
    try {
      event.currentTarget.releasePointerCapture(event.pointerId);
    } catch {
      // Not captured.
    }
  }

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    const [less, more] = horizontal ? ["ArrowLeft", "ArrowRight"] : ["ArrowUp", "ArrowDown"];
    if (event.key !== less && event.key !== more) return;
    event.preventDefault();
    setRatio(divider.ratio + (event.key === more ? DIVIDER_KEY_STEP : -DIVIDER_KEY_STEP));
  }

  return (
    <div
      role="separator"
      tabIndex={0}
      aria-label={t.splitLayouts.resizeDivider}
      aria-orientation={horizontal ? "vertical" : "horizontal"}
      aria-valuemin={15}
      aria-valuemax={85}
      aria-valuenow={Math.round(divider.ratio * 100)}
      className={`kx-split-divider absolute z-20 ${horizontal ? "cursor-col-resize" : "cursor-row-resize"}`}
      style={{ ...dividerStyle(divider), pointerEvents: "auto" }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
      onKeyDown={onKeyDown}
      data-testid="split-divider"
      data-split-id={divider.splitId}
    />
  );
}

export function PaneLayer() {
  const tabs = useTabStore((state) => state.tabs);
  const activeTabId = useTabStore((state) => state.activeTabId);
  const sftpSplitRatio = useTabStore((state) => state.sftpSplitRatio);
  const dockSource = useDockStore((state) => state.sourceTabId);
  const layerRef = useRef<HTMLDivElement>(null);

  const layout = useMemo(() => paneLayerLayout(tabs, activeTabId, sftpSplitRatio), [tabs, activeTabId, sftpSplitRatio]);

  const activeTab = tabs.find((tab) => tab.id === activeTabId);
  const sourceTab = tabs.find((tab) => tab.id === dockSource);
  const showDockOverlay =
    dockSource !== null && dockSource !== activeTabId && isDockable(sourceTab) && isDockable(activeTab);

  return (
    <div ref={layerRef} className="pointer-events-none absolute inset-0" data-testid="pane-layer">
      {layout.boxes.map((box) => (
        <PaneBox key={box.leaf.paneId} box={box} showDockOverlay={showDockOverlay} />
      ))}
      {layout.dividerTabId !== null
        ? layout.dividers.map((divider) => (
            <Divider key={divider.splitId} divider={divider} tabId={layout.dividerTabId!} layer={() => layerRef.current} />
          ))
        : null}
    </div>
  );
}
