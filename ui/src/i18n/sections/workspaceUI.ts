// Workspace texts shared by the title bar, the sidebar resizer, the tab strip and the compose bar.
import { section } from "../define";

export const workspaceUI = section({
  en: {
    more: "More actions",
    sidebarResize: "Resize the asset sidebar",
  },
  zh: {
    more: "更多操作",
    sidebarResize: "调整资产侧边栏宽度",
  },
});
