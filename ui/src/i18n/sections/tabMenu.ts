// Entries of the tab strip's context menus.
import { section } from "../define";

export const tabMenu = section({
  en: {
    duplicate: "Duplicate Session",
    splitRight: "Split Right",
    splitDown: "Split Down",
    portForwarding: "Port Forwarding / SOCKS5",
    closeTab: "Close Tab",
    closeOthers: "Close Other Tabs",
    closeRight: "Close Tabs to the Right",
    closeAll: "Close All Tabs",
  },
  zh: {
    duplicate: "复制会话 (新标签)",
    splitRight: "向右分屏",
    splitDown: "向下分屏",
    portForwarding: "端口转发 / SOCKS5 代理",
    closeTab: "关闭当前标签",
    closeOthers: "关闭其他标签",
    closeRight: "关闭右侧标签",
    closeAll: "关闭全部标签",
  },
});
