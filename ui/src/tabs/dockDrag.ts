// The drag-to-dock gesture. A press on a dockable tab's entry records a pending drag; it starts
// once the pointer has moved 6 pixels, then follows the pointer over tab entries (which preview
// their tab) and pane boxes (which pick a side), and docks on release. Ending without a dock puts
// back the tab that was active when the drag began.

import type { DockSide } from "../stores/tabStore";
import type { DockTarget } from "./dockStore";
import { dockTargetAt, dragStarted, elementAt } from "./dockTarget";

/** Marks a tab entry of the strip; a press there may start a drag. */
export const TAB_ENTRY_ATTRIBUTE = "data-tab-entry-id";

export interface DockDragEnvironment {
  isDockable(tabId: string): boolean;
  tabExists(tabId: string): boolean;
  activeTabId(): string | null;
  setActiveTab(tabId: string | null): void;
  dock(sourceTabId: string, targetTabId: string, side: DockSide, paneId?: string): boolean;
  start(sourceTabId: string): void;
  preview(target: DockTarget | null): void;
  clear(): void;
  /** The element under the point; defaults to hit-testing the document. */
  hitTest?(x: number, y: number, fallback: EventTarget | null): Element | null;
  /** Runs a function after the current event cycle. */
  defer?(run: () => void): void;
}

export interface DragPointer {
  pointerId: number;
  clientX: number;
  clientY: number;
  target: EventTarget | null;
  preventDefault(): void;
}

export interface DragPress extends DragPointer {
  isPrimary: boolean;
  button: number;
}

export interface DragMove extends DragPointer {
  pointerType: string;
  buttons: number;
}

interface PendingDrag {
  pointerId: number;
  start: { x: number; y: number };
  sourceTabId: string;
  initialActiveTabId: string | null;
  previewTabId: string | null;
  started: boolean;
  /** Cancelled by Escape: the release still belongs to the gesture and must not click. */
  cancelled: boolean;
}

export class DockDragController {
  private pending: PendingDrag | null = null;
  private justDragged: string | null = null;

  constructor(private readonly env: DockDragEnvironment) {}

  /** True right after this tab was dragged, so that the release does not also click it. */
  wasJustDragged(tabId: string): boolean {
    return this.justDragged === tabId;
  }

  get dragging(): boolean {
    return this.pending?.started === true && !this.pending.cancelled;
  }

  pointerDown(event: DragPress): void {
    if (!event.isPrimary || event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : null;
    // The entry's own buttons (close) are not handles.
    if (!target || target.closest("button:not([" + TAB_ENTRY_ATTRIBUTE + "])")) return;
    const entry = target.closest(`[${TAB_ENTRY_ATTRIBUTE}]`);
    const tabId = entry?.getAttribute(TAB_ENTRY_ATTRIBUTE);
    if (!tabId || !this.env.isDockable(tabId)) return;
    this.pending = {
      pointerId: event.pointerId,
      start: { x: event.clientX, y: event.clientY },
      sourceTabId: tabId,
      initialActiveTabId: this.env.activeTabId(),
      previewTabId: null,
      started: false,
      cancelled: false,
    };
  }

  pointerMove(event: DragMove): void {
    const drag = this.pending;
    if (!drag || drag.pointerId !== event.pointerId || drag.cancelled) return;
    if ((event.pointerType === "mouse" && (event.buttons & 1) === 0) || !this.env.isDockable(drag.sourceTabId)) {
      this.end(false);
      return;
    }
    if (!drag.started) {
      if (!dragStarted(drag.start, { x: event.clientX, y: event.clientY })) return;
      drag.started = true;
      this.env.start(drag.sourceTabId);
    }
    event.preventDefault();
    const target = this.targetAt(event);
    if (target && target.paneId === undefined && this.env.activeTabId() !== target.tabId) {
      this.env.setActiveTab(target.tabId);
      drag.previewTabId = target.tabId;
    }
    this.env.preview(target);
  }

  pointerUp(event: DragPointer): void {
    const drag = this.pending;
    if (!drag || drag.pointerId !== event.pointerId) return;
    if (!drag.started) {
      this.pending = null;
      return;
    }
    this.markJustDragged(drag.sourceTabId);
    if (drag.cancelled) {
      this.pending = null;
      return;
    }
    const target = this.targetAt(event);
    const docked = target ? this.env.dock(drag.sourceTabId, target.tabId, target.side, target.paneId) : false;
    this.end(docked);
  }

  pointerCancel(event: { pointerId: number }): void {
    if (this.pending?.pointerId === event.pointerId) this.end(false);
  }

  /** Escape during a started drag; true when it cancelled one. */
  escape(): boolean {
    const drag = this.pending;
    if (!drag?.started || drag.cancelled) return false;
    this.restore(drag, false);
    drag.cancelled = true;
    return true;
  }

  /** The window lost focus. */
  blur(): void {
    if (this.pending) this.end(false);
  }

  private targetAt(event: DragPointer): DockTarget | null {
    const drag = this.pending!;
    const hitTest = this.env.hitTest ?? elementAt;
    const element = hitTest(event.clientX, event.clientY, event.target);
    return dockTargetAt(
      element,
      { x: event.clientX, y: event.clientY },
      (tabId) => tabId !== drag.sourceTabId && this.env.isDockable(tabId),
    );
  }

  private markJustDragged(tabId: string): void {
    this.justDragged = tabId;
    const defer = this.env.defer ?? ((run: () => void) => void setTimeout(run, 0));
    defer(() => {
      if (this.justDragged === tabId) this.justDragged = null;
    });
  }

  private restore(drag: PendingDrag, docked: boolean): void {
    this.env.clear();
    if (docked || drag.previewTabId === null || this.env.activeTabId() !== drag.previewTabId) return;
    const initial = drag.initialActiveTabId;
    if (initial === null) this.env.setActiveTab(null);
    else if (this.env.tabExists(initial)) this.env.setActiveTab(initial);
  }

  private end(docked: boolean): void {
    const drag = this.pending;
    this.pending = null;
    if (drag) this.restore(drag, docked);
  }
}
