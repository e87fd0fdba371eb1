// The pane layout dialog: split the active pane, arrange the active tab's panes by a preset, and
// reorder them. Loaded on demand as its own chunk.

import { ChevronDown, ChevronUp, Columns2, Columns3, LayoutGrid, PanelLeft, PanelTop, Rows2, Rows3, X } from "lucide-react";
import type { ReactNode } from "react";
import { Modal } from "../components/Modal";
import { useDictionary } from "../stores/useDictionary";
import { useTabStore } from "../stores/tabStore";
import { leavesOf, LAYOUT_PRESETS, type LayoutPreset } from "../models/paneTree";

const PRESET_ICONS: Record<LayoutPreset, ReactNode> = {
  grid: <LayoutGrid size={15} aria-hidden />,
  columns: <Columns3 size={15} aria-hidden />,
  rows: <Rows3 size={15} aria-hidden />,
  mainLeft: <PanelLeft size={15} aria-hidden />,
  mainTop: <PanelTop size={15} aria-hidden />,
};

export default function SplitLayoutsPanel({ onClose }: { onClose(): void }) {
  const t = useDictionary();
  const tab = useTabStore((state) => state.tabs.find((entry) => entry.id === state.activeTabId));
  const store = useTabStore.getState;
  const usable = tab !== undefined && tab.splitTree !== undefined && tab.viewMode !== "files" && tab.activePaneId !== undefined;
  const panes = usable ? leavesOf(tab.splitTree) : [];

  return (
    <Modal title={t.splitLayouts.title} onClose={onClose} className="relative w-[min(460px,100%)]" testId="split-layouts">
      <button
        type="button"
        className="kx-icon-btn absolute right-3 top-3"
        aria-label={t.splitLayouts.close}
        title={t.splitLayouts.close}
        onClick={onClose}
        data-testid="split-layouts-close"
      >
        <X size={15} aria-hidden />
      </button>
      <div className="flex min-h-0 flex-col gap-4 overflow-y-auto px-5 pb-5 pt-3 text-[12.5px]">
        {!usable ? (
          <p className="text-kx-text-2" data-testid="split-layouts-empty">
            {t.splitLayouts.empty}
          </p>
        ) : (
          <>
            <div className="flex gap-2">
              <button
                type="button"
                className="kx-btn flex-1"
                onClick={() => store().splitPane(tab.id, tab.activePaneId!, "horizontal")}
                data-testid="split-layouts-split-right"
              >
                <Columns2 size={14} aria-hidden />
                {t.splitLayouts.splitRight}
              </button>
              <button
                type="button"
                className="kx-btn flex-1"
                onClick={() => store().splitPane(tab.id, tab.activePaneId!, "vertical")}
                data-testid="split-layouts-split-down"
              >
                <Rows2 size={14} aria-hidden />
                {t.splitLayouts.splitDown}
              </button>
            </div>
            {panes.length > 1 ? (
              <>
                <section className="flex flex-col gap-2" aria-label={t.splitLayouts.arrange}>
                  <h3 className="text-[12px] font-semibold text-kx-text-2">{t.splitLayouts.arrange}</h3>
                  <div className="grid grid-cols-5 gap-2">
                    {LAYOUT_PRESETS.map((preset) => (
                      <button
                        key={preset}
                        type="button"
                        className="kx-btn h-auto flex-col gap-1 px-1 py-2 text-[11px]"
                        onClick={() => store().applySplitLayout(tab.id, preset)}
                        data-testid={`split-layouts-preset-${preset}`}
                      >
                        {PRESET_ICONS[preset]}
                        {t.splitLayouts.presets[preset]}
                      </button>
                    ))}
                  </div>
                </section>
                <section className="flex flex-col gap-2" aria-label={t.splitLayouts.order}>
                  <h3 className="text-[12px] font-semibold text-kx-text-2">{t.splitLayouts.order}</h3>
                  <ol className="flex flex-col gap-1" data-testid="split-layouts-order">
                    {panes.map((pane, index) => {
                      const active = pane.paneId === tab.activePaneId;
                      return (
                        <li key={pane.paneId} className="flex items-center gap-1" data-testid="split-layouts-pane">
                          <button
                            type="button"
                            className="kx-btn h-auto min-w-0 flex-1 justify-start gap-2 py-1.5 text-left"
                            aria-pressed={active}
                            onClick={() => store().setActivePane(tab.id, pane.paneId)}
                            data-testid="split-layouts-pane-select"
                          >
                            <span className="w-5 shrink-0 text-kx-text-3">{index + 1}</span>
                            <span className="flex min-w-0 flex-col">
                              <span className="truncate font-medium">{pane.title}</span>
                              {pane.subtitle ? <span className="truncate text-[11px] text-kx-text-3">{pane.subtitle}</span> : null}
                            </span>
                          </button>
                          <button
                            type="button"
                            className="kx-icon-btn disabled:opacity-40"
                            aria-label={t.splitLayouts.up(pane.title)}
                            title={t.splitLayouts.up(pane.title)}
                            disabled={index === 0}
                            onClick={() => store().moveSplitPane(tab.id, pane.paneId, -1)}
                            data-testid="split-layouts-up"
                          >
                            <ChevronUp size={14} aria-hidden />
                          </button>
                          <button
                            type="button"
                            className="kx-icon-btn disabled:opacity-40"
                            aria-label={t.splitLayouts.down(pane.title)}
                            title={t.splitLayouts.down(pane.title)}
                            disabled={index === panes.length - 1}
                            onClick={() => store().moveSplitPane(tab.id, pane.paneId, 1)}
                            data-testid="split-layouts-down"
                          >
                            <ChevronDown size={14} aria-hidden />
                          </button>
                        </li>
                      );
                    })}
                  </ol>
                  <p className="text-[11.5px] text-kx-text-3">{t.splitLayouts.workspaceHelp}</p>
                </section>
              </>
            ) : null}
          </>
        )}
      </div>
    </Modal>
  );
}
