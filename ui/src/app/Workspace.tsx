// The row under the chrome: the host sidebar with its resizer, then the workspace area with its
// optional wallpaper. The sidebar's content, the host overview and the pane layers are regions
// that their own components fill.

import { useRef, type CSSProperties } from "react";
import { useDictionary } from "../i18n/useDictionary";
import { useWorkspaceAppearanceStore } from "../stores/workspaceAppearanceStore";
import { SIDEBAR_ELEMENT_ID, SidebarResizer } from "./SidebarResizer";
import { sidebarBounds } from "./sidebarLayout";
import { useObservedWidth } from "./useRowWidth";

export function Workspace({ sidebarOpen, overviewShown }: { sidebarOpen: boolean; overviewShown: boolean }) {
  const t = useDictionary();
  const rowRef = useRef<HTMLDivElement>(null);
  const rowWidth = useObservedWidth(rowRef);
  const ratio = useWorkspaceAppearanceStore((state) => state.sidebarRatio);
  const wallpaper = useWorkspaceAppearanceStore((state) => state.wallpaper);
  const bounds = sidebarBounds(rowWidth, ratio);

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
          />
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
        {overviewShown ? (
          <section
            aria-label={t.desktopNav.hosts}
            className="kx-overview-backdrop absolute inset-0"
            data-testid="host-overview"
          />
        ) : null}
        <div className="relative min-h-0 flex-1" data-testid="pane-layer" />
      </main>
    </div>
  );
}
