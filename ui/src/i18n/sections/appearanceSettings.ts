// Settings dialog texts: its frame and the workspace background controls.
import { section } from "../define";

export const appearanceSettings = section({
  en: {
    title: "Settings",
    close: "Close settings",
    background: "Workspace background",
    backgroundHelp:
      "Choose a local JPEG, PNG or WebP up to 12 MiB. Tarnwick saves a resized copy for the workbench and terminals.",
    chooseImage: "Choose image",
    preparing: "Preparing…",
    removeImage: "Remove image",
    backgroundPreview: "Background preview",
    strength: "Image visibility",
    imageError: "Could not save this background. Try a smaller JPEG, PNG or WebP image.",
    keepalive: "SSH keepalive",
  },
  zh: {
    title: "设置",
    close: "关闭设置",
    background: "工作区背景",
    backgroundHelp: "可选择本机不超过 12 MiB 的 JPEG、PNG 或 WebP 图片。Tarnwick 会为工作台和终端保存一份缩小后的副本。",
    chooseImage: "选择图片",
    preparing: "正在处理…",
    removeImage: "移除图片",
    backgroundPreview: "背景预览",
    strength: "图片可见度",
    imageError: "无法保存此背景。请换一张更小的 JPEG、PNG 或 WebP 图片。",
    keepalive: "SSH 保活",
  },
});
