// Terminal log panel texts; the title names the More menu entry that opens the active pane's logs.
import { section } from "../define";

export const terminalLogs = section({
  en: {
    title: "Logs",
  },
  zh: {
    title: "日志",
  },
});
