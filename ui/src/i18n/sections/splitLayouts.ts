// Texts of the pane layout dialog and of the split dividers.
import { section } from "../define";

export const splitLayouts = section({
  en: {
    title: "Pane layout",
    close: "Close pane layout",
    empty: "Open a terminal tab to arrange its panes.",
    splitRight: "Split right",
    splitDown: "Split down",
    arrange: "Arrange current panes",
    order: "Pane order",
    presets: {
      grid: "Balanced",
      columns: "Side by side",
      rows: "Stacked",
      mainLeft: "Main pane left",
      mainTop: "Main pane top",
    },
    up: (title: string) => `Move ${title} earlier`,
    down: (title: string) => `Move ${title} later`,
    workspaceHelp: "Drag the dividers to fine-tune the layout. Save the current tab in Workspaces to reuse it.",
    resizeDivider: "Resize split panes",
  },
  zh: {
    title: "窗格布局",
    close: "关闭窗格布局",
    empty: "请先打开一个终端标签页，再排列它的窗格。",
    splitRight: "向右分屏",
    splitDown: "向下分屏",
    arrange: "排列当前窗格",
    order: "窗格顺序",
    presets: {
      grid: "均衡",
      columns: "左右并排",
      rows: "上下堆叠",
      mainLeft: "主窗格居左",
      mainTop: "主窗格居上",
    },
    up: (title: string) => `将 ${title} 前移`,
    down: (title: string) => `将 ${title} 后移`,
    workspaceHelp: "拖动分隔条可微调布局。在工作区中保存当前标签页即可重复使用。",
    resizeDivider: "调整分屏窗格大小",
  },
});
