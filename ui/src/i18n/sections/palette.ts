// The command palette in the title bar. The import action's label stands here until the profile
// import brings its own section.
import { section } from "../define";

export const palette = section({
  en: {
    placeholder: "Find hosts, tabs, or actions",
    hostsHeader: "Hosts",
    actionsHeader: "Actions",
    openFilesTooltip: "Open File Browser",
    actLocalTitle: "Local Terminal",
    actLocalDesc: "Open a shell on this computer",
    actQuickTitle: "Quick Connect",
    actQuickDesc: "Connect without saving a host",
    actAddTitle: "New host",
    actAddDesc: "Save a new SSH host",
    actImportTitle: "Import SSH profiles",
  },
  zh: {
    placeholder: "搜索主机、标签页或操作",
    hostsHeader: "主机",
    actionsHeader: "操作",
    openFilesTooltip: "打开文件浏览器",
    actLocalTitle: "本地终端",
    actLocalDesc: "在本机打开终端",
    actQuickTitle: "快速连接",
    actQuickDesc: "无需保存主机直接连接",
    actAddTitle: "新建主机",
    actAddDesc: "保存新的 SSH 主机",
    actImportTitle: "导入 SSH 配置",
  },
});
