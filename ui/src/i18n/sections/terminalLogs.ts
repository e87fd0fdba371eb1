// Terminal log panel texts; the title names the More menu entry that opens the active pane's logs.
import { section } from "../define";

export const terminalLogs = section({
  en: {
    title: "Logs",
    markers: "Log markers",
    markersHelp: "Mark errors and warnings in terminal output.",
  },
  zh: {
    title: "日志",
    markers: "日志标记",
    markersHelp: "在终端输出中标记错误和警告。",
  },
});
