// Texts of docking one SSH tab into another and of the SFTP panel beside the panes.
import { section } from "../define";

export const tabDocking = section({
  en: {
    hint: "Drag into another SSH terminal to split. Hold Alt+Shift and press an arrow to dock into the active tab.",
    left: "Split left",
    right: "Split right",
    top: "Split above",
    bottom: "Split below",
    fileHosts: "SFTP host",
    resizeFiles: "Resize the SFTP panel",
  },
  zh: {
    hint: "拖入另一个 SSH 终端即可分屏。按住 Alt+Shift 并按方向键，可停靠到当前标签页。",
    left: "向左分屏",
    right: "向右分屏",
    top: "向上分屏",
    bottom: "向下分屏",
    fileHosts: "SFTP 主机",
    resizeFiles: "调整 SFTP 面板宽度",
  },
});
