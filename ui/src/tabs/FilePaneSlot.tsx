// Where a file session's browser goes: the file manager of the tab or docked file tab, kept
// mounted while hidden so its folders and selection survive a switch of tabs.

import { FileManagerView } from "../files/FileManagerView";
import type { Tab } from "../models/tabModel";

export interface FilePaneSlotProps {
  fileTab: Tab;
  ownerTab: Tab;
  compact: boolean;
  visible: boolean;
}

export function FilePaneSlot({ fileTab, compact, visible }: FilePaneSlotProps) {
  return (
    <div
      className="absolute inset-0 bg-kx-panel"
      data-testid="file-pane"
      data-file-tab-id={fileTab.id}
      data-compact={compact ? "true" : "false"}
      data-status={fileTab.fileConnStatus}
    >
      <FileManagerView view={fileTab} visible={visible} />
    </div>
  );
}
