// The layer that places the file browsers beside ("split" view) or instead of ("files" view) the
// panes. The active tab's shown file session is visible; every other mounted file session stays
// mounted but invisible and inert. In "split" view a divider sets the share of the panes; with
// docked file tabs a chooser picks which file session the tab shows.

import { useRef, useState, type KeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";
import { useDictionary } from "../stores/useDictionary";
import { useHostLibrary } from "../stores/hostLibrary";
import { useTabStore } from "../stores/tabStore";
import { DIVIDER_THICKNESS_PX } from "./layoutGeometry";
import { FilePaneSlot } from "./FilePaneSlot";
import { hiddenBoxAttributes } from "./PaneLayer";
import { fileChooserNames, fileLayerLayout } from "./paneLayout";

export const FILES_DIVIDER_KEY_STEP = 0.05;
/** The label of the chooser bar; a protocol name, the same in every language. */
const FILE_BAR_LABEL = "SFTP";
const CHOOSER_HEIGHT = "2rem";

export function FilePaneLayer() {
  const t = useDictionary();
  const tabs = useTabStore((state) => state.tabs);
  const dockedFileTabs = useTabStore((state) => state.dockedFileTabs);
  const activeTabId = useTabStore((state) => state.activeTabId);
  const ratio = useTabStore((state) => state.sftpSplitRatio);
  const hosts = useHostLibrary((state) => state.hosts);
  const layerRef = useRef<HTMLDivElement>(null);
  const [dragging, setDragging] = useState(false);

  const layout = fileLayerLayout(tabs, dockedFileTabs, activeTabId);
  const active = tabs.find((tab) => tab.id === activeTabId);
  const splitView = active?.viewMode === "split";
  const hasChooser = layout.chooser.length > 0;

  function startResize(event: ReactMouseEvent<HTMLDivElement>) {
    if (event.button !== 0) return;
    event.preventDefault();
    const layer = layerRef.current;
    if (!layer) return;
    setDragging(true);
    const onMove = (move: MouseEvent) => {
      const rect = layer.getBoundingClientRect();
      if (rect.width > 0) useTabStore.getState().setSftpSplitRatio((move.clientX - rect.left) / rect.width);
    };
    const onUp = () => {
      setDragging(false);
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
  }

  function onDividerKey(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    const step = event.key === "ArrowRight" ? FILES_DIVIDER_KEY_STEP : -FILES_DIVIDER_KEY_STEP;
    useTabStore.getState().setSftpSplitRatio(ratio + step);
  }

  const names = fileChooserNames(layout.chooser, hosts);

  return (
    <div ref={layerRef} className="pointer-events-none absolute inset-0" data-testid="file-layer">
      {splitView ? (
        <div
          role="separator"
          tabIndex={0}
          aria-label={t.tabDocking.resizeFiles}
          aria-orientation="vertical"
          aria-valuemin={28}
          aria-valuemax={75}
          aria-valuenow={Math.round(ratio * 100)}
          className="kx-files-divider pointer-events-auto absolute top-0 bottom-0 z-20 cursor-col-resize"
          style={{ left: `${ratio * 100}%`, width: DIVIDER_THICKNESS_PX }}
          onMouseDown={startResize}
          onKeyDown={onDividerKey}
          data-dragging={dragging ? "true" : undefined}
          data-testid="files-divider"
        />
      ) : null}
      {hasChooser ? (
        <div
          className="pointer-events-auto absolute right-0 top-0 z-10 flex items-center gap-2 border-b border-kx-border-subtle bg-kx-pane-toolbar px-3 text-[11.5px]"
          style={{ left: splitView ? `calc(${ratio * 100}% + ${DIVIDER_THICKNESS_PX}px)` : 0, height: CHOOSER_HEIGHT }}
          data-testid="file-chooser-bar"
        >
          <span className="font-semibold text-kx-text-3">{FILE_BAR_LABEL}</span>
          <select
            className="kx-select h-6 min-w-0"
            aria-label={t.tabDocking.fileHosts}
            value={layout.selectedFileTabId ?? ""}
            onChange={(event) => useTabStore.getState().setActiveFileTab(active!.id, event.target.value)}
            data-testid="file-chooser"
          >
            {layout.chooser.map((entry, index) => (
              <option key={entry.id} value={entry.id}>
                {names[index]}
              </option>
            ))}
          </select>
        </div>
      ) : null}
      {layout.boxes.map(({ fileTab, ownerTab, visible, compact }) => {
        const left = ownerTab.viewMode === "split" ? `calc(${ratio * 100}% + ${DIVIDER_THICKNESS_PX}px)` : "0";
        const top = visible && hasChooser ? CHOOSER_HEIGHT : "0";
        return (
          <div
            key={fileTab.id}
            className="absolute bottom-0 right-0"
            style={{ left, top, visibility: visible ? "visible" : "hidden", pointerEvents: visible ? "auto" : "none" }}
            {...hiddenBoxAttributes(visible)}
            data-testid="file-box"
            data-file-tab-id={fileTab.id}
            data-visible={visible ? "true" : "false"}
          >
            <FilePaneSlot fileTab={fileTab} ownerTab={ownerTab} compact={compact} visible={visible} />
          </div>
        );
      })}
    </div>
  );
}
