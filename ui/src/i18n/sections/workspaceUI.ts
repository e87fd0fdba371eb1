// Workspace texts shared by the title bar, the sidebar resizer, the tab strip and the compose bar.
import { section } from "../define";

export const workspaceUI = section({
  en: {
    more: "More actions",
    terminalAndFiles: "Terminal and files",
    stopBroadcast: "Stop synchronized input",
    sidebarResize: "Resize the asset sidebar",
  },
  zh: {
    more: "更多操作",
    terminalAndFiles: "终端和文件",
    stopBroadcast: "停止同步输入",
    sidebarResize: "调整资产侧边栏宽度",
  },
});
