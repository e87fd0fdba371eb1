// Where a file session's browser goes. The file panes themselves (listing, transfers, the local
// side) are drawn by the file manager; until it is mounted here the box holds an empty panel that
// keeps the geometry and the mounting rules of the file layer in place.

import type { Tab } from "./tabModel";

export interface FilePaneSlotProps {
  fileTab: Tab;
  ownerTab: Tab;
  compact: boolean;
  visible: boolean;
}

export function FilePaneSlot({ fileTab, compact }: FilePaneSlotProps) {
  return (
    <div
      className="absolute inset-0 bg-kx-panel"
      data-testid="file-pane"
      data-file-tab-id={fileTab.id}
      data-compact={compact ? "true" : "false"}
      data-status={fileTab.fileConnStatus}
    />
  );
}
