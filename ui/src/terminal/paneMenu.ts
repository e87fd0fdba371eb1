// The pane's context menu: its fixed labels in both languages and the order of its items.

import type { MenuItem } from "../components/menuItems";
import type { Locale } from "../i18n/locale";

const LABELS = {
  en: {
    copy: "Copy Selection",
    paste: "Paste",
    selectAll: "Select All",
    clear: "Clear Screen",
    exportBuffer: "Export Buffer Log",
    record: "Record Session (.cast)",
    stopRecording: "Stop & Export Recording (.cast)",
  },
  zh: {
    copy: "复制选中内容",
    paste: "粘贴",
    selectAll: "全选终端输出",
    clear: "清空屏幕",
    exportBuffer: "导出终端缓冲日志",
    record: "开始会话录制 (.cast)",
    stopRecording: "停止录制并导出 (.cast)",
  },
} as const;

export interface PaneMenuState {
  locale: Locale;
  hasSelection: boolean;
  hasSession: boolean;
  recording: boolean;
  /** The split texts up to " (", with the platform's shortcut labels beside them. */
  splitRight: { label: string; shortcut: string };
  splitDown: { label: string; shortcut: string };
}

export interface PaneMenuActions {
  copy(): void;
  paste(): void;
  selectAll(): void;
  clear(): void;
  splitRight(): void;
  splitDown(): void;
  exportBuffer(): void;
  toggleRecording(): void;
}

export function paneMenuItems(state: PaneMenuState, actions: PaneMenuActions): MenuItem[] {
  const l = LABELS[state.locale] ?? LABELS.en;
  return [
    { id: "copy", label: l.copy, disabled: !state.hasSelection, onSelect: actions.copy },
    { id: "paste", label: l.paste, disabled: !state.hasSession, onSelect: actions.paste },
    { id: "select-all", label: l.selectAll, onSelect: actions.selectAll },
    { id: "clear", label: l.clear, onSelect: actions.clear },
    { id: "divider-1", kind: "divider" },
    { id: "split-right", ...state.splitRight, onSelect: actions.splitRight },
    { id: "split-down", ...state.splitDown, onSelect: actions.splitDown },
    { id: "divider-2", kind: "divider" },
    { id: "export-buffer", label: l.exportBuffer, onSelect: actions.exportBuffer },
    {
      id: "record",
      label: state.recording ? l.stopRecording : l.record,
      danger: state.recording,
      onSelect: actions.toggleRecording,
    },
  ];
}
