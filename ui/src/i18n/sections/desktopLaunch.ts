import { section } from "../define";

export const desktopLaunch = section({
  en: {
    title: "Review connection request",
    description: "A link asked to open a saved SSH profile on this device.",
    noProfile: "The link does not match a saved SSH profile on this device.",
    route: "Jump route",
    cancel: "Dismiss",
    connect: "Connect",
    linkLabel: "Tarnwick launch link",
    copyManually: "Copy this link from the selected text below.",
  },
  zh: {
    title: "确认外部连接请求",
    description: "有链接请求在本设备上打开一个已保存的 SSH 配置。",
    noProfile: "该链接与本设备上已保存的 SSH 配置均不匹配。",
    route: "跳板路径",
    cancel: "忽略",
    connect: "连接",
    linkLabel: "Tarnwick 启动链接",
    copyManually: "请从下方已选中的文本中复制此链接。",
  },
});
