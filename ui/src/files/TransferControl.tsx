// The Upload button and the transfer toggle in the remote pane's header, and the popover listing
// the view's transfers. The popover lives in the document body so the pane's overflow cannot clip
// it; it follows the window's and the pane's size.

import { Activity, ArrowLeftRight, CircleAlert, CircleCheck, Upload, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useDictionary } from "../stores/useDictionary";
import { isFinished, useTransferStore } from "../stores/transferStore";
import { placePopover, type PopoverPlacement } from "./popoverPlacement";
import { TransferRow } from "./TransferRow";

export interface TransferControlProps {
  tabId: string;
  open: boolean;
  canUpload: boolean;
  onOpenChange(open: boolean): void;
  onPickFiles(): void;
}

/** One view's transfers, newest first, and how many of them are still active. */
function useViewTasks(tabId: string) {
  const all = useTransferStore((state) => state.tasks);
  const tasks = all.filter((task) => task.tabId === tabId);
  return { tasks, active: tasks.filter((task) => !isFinished(task.status)).length };
}

export function TransferControl({ tabId, open, canUpload, onOpenChange, onPickFiles }: TransferControlProps) {
  const t = useDictionary().transfers;
  const files = useDictionary().files;
  const { tasks, active } = useViewTasks(tabId);
  const controlRef = useRef<HTMLDivElement>(null);
  const toggleRef = useRef<HTMLButtonElement>(null);
  const openedByToggle = useRef(false);

  const face = active > 0 ? (
    <>
      <Activity size={13} aria-hidden="true" />
      <span data-testid="transfer-active-count">{active}</span>
    </>
  ) : tasks.some((task) => task.status === "failed") ? (
    <CircleAlert size={13} aria-hidden="true" className="text-kx-rose-text" />
  ) : tasks.some((task) => task.status === "completed") ? (
    <CircleCheck size={13} aria-hidden="true" className="text-kx-emerald-text" />
  ) : (
    <ArrowLeftRight size={13} aria-hidden="true" />
  );

  return (
    <div ref={controlRef} className="flex items-center gap-1" data-testid="transfer-control">
      <button
        type="button"
        className="kx-btn h-6 gap-1 px-2 text-[11.5px]"
        title={files.uploadPicker}
        disabled={!canUpload}
        onClick={onPickFiles}
        data-testid="transfer-upload"
      >
        <Upload size={12} aria-hidden="true" />
        {t.upload}
      </button>
      <button
        ref={toggleRef}
        type="button"
        className="kx-btn h-6 gap-1 px-2 text-[11.5px]"
        title={t.title}
        aria-label={t.title}
        aria-expanded={open}
        onClick={() => {
          openedByToggle.current = !open;
          onOpenChange(!open);
        }}
        data-testid="transfer-toggle"
      >
        {face}
      </button>
      {open ? (
        <TransferPopover
          tabId={tabId}
          controlRef={controlRef}
          focusOnOpen={openedByToggle.current}
          onClose={(refocus) => {
            onOpenChange(false);
            if (refocus) toggleRef.current?.focus();
          }}
        />
      ) : null}
    </div>
  );
}

function TransferPopover({
  tabId,
  controlRef,
  focusOnOpen,
  onClose,
}: {
  tabId: string;
  controlRef: React.RefObject<HTMLDivElement | null>;
  focusOnOpen: boolean;
  onClose(refocus: boolean): void;
}) {
  const t = useDictionary().transfers;
  const { tasks, active } = useViewTasks(tabId);
  const popoverRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef<HTMLButtonElement>(null);
  const [placement, setPlacement] = useState<PopoverPlacement | null>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useLayoutEffect(() => {
    function place() {
      const control = controlRef.current;
      if (!control) return;
      setPlacement(placePopover(control.getBoundingClientRect(), window.innerWidth, window.innerHeight));
    }
    place();
    window.addEventListener("resize", place);
    const pane = controlRef.current?.closest("[data-file-pane]");
    const observer = typeof ResizeObserver !== "undefined" && pane ? new ResizeObserver(place) : null;
    if (observer && pane) observer.observe(pane);
    return () => {
      window.removeEventListener("resize", place);
      observer?.disconnect();
    };
  }, [controlRef]);

  const placed = placement !== null;
  useEffect(() => {
    if (placed && focusOnOpen) closeRef.current?.focus();
    // Focus moves in once, when the popover is first placed; re-placing it must not pull focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [placed]);

  useEffect(() => {
    function onPointerDown(event: PointerEvent) {
      const target = event.target as Node;
      if (popoverRef.current?.contains(target) || controlRef.current?.contains(target)) return;
      onCloseRef.current(false);
    }
    function onKeyDown(event: KeyboardEvent) {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      const inside = popoverRef.current?.contains(document.activeElement) ?? false;
      event.preventDefault();
      onCloseRef.current(inside);
    }
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [controlRef]);

  const style: React.CSSProperties = placement
    ? { position: "fixed", left: placement.left, width: placement.width, maxHeight: placement.maxHeight, ...("top" in placement ? { top: placement.top } : { bottom: placement.bottom }) }
    : { position: "fixed", visibility: "hidden" };

  return createPortal(
    <div
      ref={popoverRef}
      role="dialog"
      aria-label={t.title}
      className="kx-card z-50 flex flex-col overflow-hidden text-[12px] shadow-lg"
      style={style}
      onContextMenu={(event) => event.stopPropagation()}
      data-testid="transfer-popover"
    >
      <header className="flex items-center gap-2 border-b border-kx-border-subtle px-3 py-2">
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="font-semibold">{t.title}</span>
          {tasks.length > 0 ? (
            <span className="text-[11px] text-kx-text-3" data-testid="transfer-subtitle">
              {active > 0 ? t.activeCount(active) : t.totalCount(tasks.length)}
            </span>
          ) : null}
        </div>
        {tasks.length > active ? (
          <button type="button" className="kx-btn h-6 px-2 text-[11px]" onClick={() => useTransferStore.getState().clearCompleted(tabId)} data-testid="transfer-clear">
            {t.clearDone}
          </button>
        ) : null}
        <button ref={closeRef} type="button" className="kx-icon-btn h-6 w-6" title={t.close} aria-label={t.close} onClick={() => onClose(true)} data-testid="transfer-close">
          <X size={13} aria-hidden="true" />
        </button>
      </header>
      <div className="min-h-0 flex-1 overflow-auto kx-scrollbar" data-testid="transfer-list">
        {tasks.length === 0 ? (
          <div className="px-3 py-3 text-kx-text-3">{t.empty}</div>
        ) : (
          <ul>
            {tasks.map((task) => (
              <TransferRow key={task.id} task={task} />
            ))}
          </ul>
        )}
      </div>
    </div>,
    document.body,
  );
}
