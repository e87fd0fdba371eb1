// The assistant panel's own texts, chosen by the resolved language.

import type { Locale } from "../i18n/locale";
import type { AiProviderPreset } from "./providers";

export interface AssistantTexts {
  title: string;
  tagline: string;
  settings: string;
  clear: string;
  close: string;
  provider: string;
  model: string;
  apiKey: string;
  apiKeyOptional: string;
  keyPlaceholder: string;
  optional: string;
  saveKey: string;
  removeKey: string;
  keyStored: string;
  baseUrl: string;
  quickPrompts: string;
  prompts: readonly string[];
  showReasoning: string;
  analyzing: string;
  includeContext: string;
  contextNote(lines: number, pane: string): string;
  noContext: string;
  input: string;
  send: string;
  copy: string;
  copied: string;
  fill: string;
  run: string;
  needKey(preset: AiProviderPreset): string;
  needEndpoint: string;
  confirmRun: string;
  confirmDangerous: string;
  reviewPaste: string;
  target(pane: string): string;
  lines(count: number): string;
  cleaned: string;
  cancel: string;
  runAnyway: string;
  runNow: string;
  paste: string;
  notWritten: string;
  toggle(shortcut: string): string;
}

export const ASSISTANT_TEXTS: Record<Locale, AssistantTexts> = {
  en: {
    title: "AI Ops Assistant",
    tagline: "BYOK Direct · CN/Global Models & Ollama",
    settings: "Model & API Settings",
    clear: "Clear Chat",
    close: "Close",
    provider: "Model Provider",
    model: "Model",
    apiKey: "API Key",
    apiKeyOptional: "API Key (Optional)",
    keyPlaceholder: "sk-…",
    optional: "Optional",
    saveKey: "Save key",
    removeKey: "Remove key",
    keyStored: "A key is stored, encrypted on this device.",
    baseUrl: "API Base URL",
    quickPrompts: "Quick DevOps Prompts",
    prompts: [
      "Analyze errors in the current terminal output and suggest fixes",
      "Find top CPU and memory consuming processes",
      "Check listening ports (80, 443, 3306)",
      "Troubleshoot exited Docker containers and logs",
      "Find largest directories consuming disk space",
    ],
    showReasoning: "Show Reasoning",
    analyzing: "Analyzing...",
    includeContext: "Include recent terminal output",
    contextNote: (lines, pane) => `${lines} ${lines === 1 ? "line" : "lines"} from ${pane} will be sent.`,
    noContext: "No terminal output will be sent.",
    input: "Ask a Linux/DevOps question (Enter to send)...",
    send: "Send",
    copy: "Copy",
    copied: "Copied",
    fill: "Fill",
    run: "Run",
    needKey: (p) => `Please enter your API key for ${p.nameEn} (or switch to local Ollama).`,
    needEndpoint: "Please configure Base URL and model.",
    confirmRun: "Run this command?",
    confirmDangerous: "Confirm Dangerous Command",
    reviewPaste: "Review the lines before they are pasted",
    target: (pane) => `Target pane: ${pane}`,
    lines: (count) => `${count} lines`,
    cleaned: "Control characters were removed.",
    cancel: "Cancel",
    runAnyway: "Run Anyway",
    runNow: "Run",
    paste: "Paste",
    notWritten: "The pane is no longer active or its session changed; nothing was sent.",
    toggle: (shortcut) => `AI Ops Assistant (${shortcut})`,
  },
  zh: {
    title: "AI 运维助手",
    tagline: "BYOK 本地直连 · 支持大陆多模型与 Ollama",
    settings: "模型与 API 配置",
    clear: "清空对话",
    close: "关闭",
    provider: "模型服务商（内置大陆主流 + 离线 Ollama）",
    model: "模型名称",
    apiKey: "API Key",
    apiKeyOptional: "API Key（本地留空）",
    keyPlaceholder: "sk-…",
    optional: "可选",
    saveKey: "保存密钥",
    removeKey: "删除密钥",
    keyStored: "密钥已加密保存在本机。",
    baseUrl: "API Base URL",
    quickPrompts: "试试这些常见运维提问",
    prompts: [
      "分析当前终端输出里的报错并给出修复命令",
      "排查当前服务器 CPU / 内存占用最高的进程",
      "查看 80/443/3306 端口占用情况",
      "排查 Docker 容器异常退出与日志",
      "检查磁盘空间占用最大的目录",
    ],
    showReasoning: "查看思考过程",
    analyzing: "正在思考并生成运维建议...",
    includeContext: "附带当前终端最近输出",
    contextNote: (lines, pane) => `将发送 ${pane} 的最近 ${lines} 行输出。`,
    noContext: "不会发送终端输出。",
    input: "输入运维问题或需求（Enter 发送，Shift+Enter 换行）...",
    send: "发送",
    copy: "复制",
    copied: "已复制",
    fill: "填入终端",
    run: "执行",
    needKey: (p) => `请先填写 ${p.name} 的 API Key（或切换至本机 Ollama 离线模型）。`,
    needEndpoint: "请填写有效的 API Base URL 与模型名称。",
    confirmRun: "确认执行此命令？",
    confirmDangerous: "高危命令二次确认",
    reviewPaste: "粘贴前请逐行检查",
    target: (pane) => `目标窗格：${pane}`,
    lines: (count) => `${count} 行`,
    cleaned: "已移除控制字符。",
    cancel: "取消",
    runAnyway: "确认执行",
    runNow: "执行",
    paste: "粘贴",
    notWritten: "窗格已不是活动窗格或会话已变化，未发送任何内容。",
    toggle: (shortcut) => `AI 运维助手 (${shortcut})`,
  },
};
