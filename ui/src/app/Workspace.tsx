// The row under the chrome: the host sidebar with its resizer, then the workspace area with its
// optional wallpaper. The area holds the pane layer (every terminal pane of every tab), the file
// layer above it, and the host overview on top while no tab is active. The workspace also runs the
// keyboard shortcuts and hosts the pane layout dialog.

import { lazy, Suspense, useRef, type CSSProperties, type ReactNode } from "react";
import { useDictionary } from "../stores/useDictionary";
import { useWorkspaceAppearanceStore } from "../stores/workspaceAppearanceStore";
import { FilePaneLayer } from "../tabs/FilePaneLayer";
import { PaneLayer } from "../tabs/PaneLayer";
import { useWorkspaceShortcuts, type ShortcutHandlers } from "../components/useWorkspaceShortcuts";
import { SIDEBAR_ELEMENT_ID, SidebarResizer } from "./SidebarResizer";
import { sidebarBounds } from "./sidebarLayout";
import { useObservedWidth } from "./useRowWidth";

const SplitLayoutsPanel = lazy(() => import("../tabs/SplitLayoutsPanel"));
const ComposeBar = lazy(() => import("../broadcast/ComposeBar"));
const QuickCommandsBar = lazy(() => import("../quickCommands/QuickCommandsBar"));

export interface WorkspaceProps {
  sidebarOpen: boolean;
  overviewShown: boolean;
  /** The pane layout dialog is open. */
  layoutsOpen?: boolean;
  onCloseLayouts?: () => void;
  /** The application root's shortcut handlers and whether a dialog blocks the shortcuts. */
  shortcuts?: ShortcutHandlers;
  /** What the sidebar shows (the host sidebar, given by the root). */
  sidebar?: ReactNode;
  /** The host overview, shown while no tab is active. */
  overview?: ReactNode;
}

export function Workspace({
  sidebarOpen,
  overviewShown,
  layoutsOpen = false,
  onCloseLayouts,
  shortcuts = {},
  sidebar,
  overview,
}: WorkspaceProps) {
  const t = useDictionary();
  const rowRef = useRef<HTMLDivElement>(null);
  const rowWidth = useObservedWidth(rowRef);
  const ratio = useWorkspaceAppearanceStore((state) => state.sidebarRatio);
  const wallpaper = useWorkspaceAppearanceStore((state) => state.wallpaper);
  const bounds = sidebarBounds(rowWidth, ratio);

  useWorkspaceShortcuts({ ...shortcuts, blocked: shortcuts.blocked === true || layoutsOpen });

  const areaStyle: CSSProperties & Record<string, string | number> = {};
  if (wallpaper) {
    areaStyle.backgroundImage = `url("${wallpaper.dataUrl}")`;
    areaStyle.backgroundSize = "cover";
    areaStyle.backgroundPosition = "center";
    areaStyle["--kx-wallpaper-shade"] = String(1 - wallpaper.strength / 100);
  }

  return (
    <div ref={rowRef} className="flex min-h-0 flex-1" data-testid="workspace-row">
      {sidebarOpen ? (
        <>
          <aside
            id={SIDEBAR_ELEMENT_ID}
            aria-label={t.desktopNav.label}
            className="flex min-h-0 shrink-0 flex-col bg-kx-sidebar"
            style={{ width: bounds.width }}
            data-testid="host-sidebar"
          >
            {sidebar}
          </aside>
          <SidebarResizer
            bounds={bounds}
            rowWidth={rowWidth}
            onResize={(width, persist) =>
              useWorkspaceAppearanceStore.getState().setSidebarRatio(width / rowWidth, persist)
            }
          />
        </>
      ) : null}
      <main
        className="relative flex min-h-0 min-w-0 flex-1 flex-col bg-kx-base"
        style={areaStyle}
        data-wallpaper={wallpaper ? "true" : undefined}
        data-testid="workspace-area"
      >
        <div className="relative min-h-0 flex-1">
          <PaneLayer />
          <FilePaneLayer />
        </div>
        <Suspense fallback={null}>
          <ComposeBar />
          <QuickCommandsBar />
        </Suspense>
        {overviewShown ? (
          <section
            aria-label={t.desktopNav.hosts}
            className="kx-overview-backdrop absolute inset-0 z-30"
            data-testid="host-overview"
          >
            {overview}
          </section>
        ) : null}
      </main>
      {layoutsOpen && onCloseLayouts ? (
        <Suspense fallback={null}>
          <SplitLayoutsPanel onClose={onCloseLayouts} />
        </Suspense>
      ) : null}
    </div>
  );
}
