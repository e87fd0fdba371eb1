// The chat endpoints the assistant offers out of the box. Every vendor endpoint is HTTPS on its
// default port; the backend appends "/chat/completions" to the base URL's path. The local model
// server is plain HTTP on the loopback, which the backend allows for loopback addresses only.

export type ProviderRegion = "cn" | "global" | "local";

export interface AiProviderPreset {
  id: string;
  /** Chinese display name. */
  name: string;
  nameEn: string;
  region: ProviderRegion;
  baseUrl: string;
  defaultModel: string;
  models: readonly string[];
  requiresKey: boolean;
}

export const aiProviderPresets: readonly AiProviderPreset[] = [
  {
    id: "deepseek",
    name: "DeepSeek（深度求索）",
    nameEn: "DeepSeek",
    region: "cn",
    baseUrl: "https://api.deepseek.com/v1",
    defaultModel: "deepseek-chat",
    models: ["deepseek-chat", "deepseek-reasoner"],
    requiresKey: true,
  },
  {
    id: "qwen",
    name: "通义千问 Qwen（阿里云百炼）",
    nameEn: "Qwen (DashScope)",
    region: "cn",
    baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1",
    defaultModel: "qwen-plus",
    models: ["qwen-plus", "qwen-max", "qwen-turbo", "qwen2.5-coder-32b-instruct"],
    requiresKey: true,
  },
  {
    id: "zhipu",
    name: "智谱 GLM（ZhipuAI）",
    nameEn: "Zhipu GLM",
    region: "cn",
    baseUrl: "https://open.bigmodel.cn/api/paas/v4",
    defaultModel: "glm-4-plus",
    models: ["glm-4-plus", "glm-4-flash", "glm-4-air"],
    requiresKey: true,
  },
  {
    id: "kimi",
    name: "Kimi（月之暗面 Moonshot）",
    nameEn: "Kimi (Moonshot)",
    region: "cn",
    baseUrl: "https://api.moonshot.cn/v1",
    defaultModel: "moonshot-v1-8k",
    models: ["moonshot-v1-8k", "moonshot-v1-32k", "kimi-latest"],
    requiresKey: true,
  },
  {
    id: "doubao",
    name: "豆包 Doubao（火山引擎）",
    nameEn: "Doubao (Volcengine Ark)",
    region: "cn",
    baseUrl: "https://ark.cn-beijing.volces.com/api/v3",
    defaultModel: "doubao-1-5-pro-32k-250115",
    models: ["doubao-1-5-pro-32k-250115", "doubao-1-5-lite-32k-250115"],
    requiresKey: true,
  },
  {
    id: "hunyuan",
    name: "腾讯混元（Hunyuan）",
    nameEn: "Tencent Hunyuan",
    region: "cn",
    baseUrl: "https://api.hunyuan.cloud.tencent.com/v1",
    defaultModel: "hunyuan-turbos-latest",
    models: ["hunyuan-turbos-latest", "hunyuan-pro"],
    requiresKey: true,
  },
  {
    id: "siliconflow",
    name: "硅基流动（SiliconFlow）",
    nameEn: "SiliconFlow",
    region: "cn",
    baseUrl: "https://api.siliconflow.cn/v1",
    defaultModel: "deepseek-ai/DeepSeek-V3",
    models: ["deepseek-ai/DeepSeek-V3", "deepseek-ai/DeepSeek-R1", "Qwen/Qwen2.5-Coder-32B-Instruct"],
    requiresKey: true,
  },
  {
    id: "openai",
    name: "OpenAI",
    nameEn: "OpenAI",
    region: "global",
    baseUrl: "https://api.openai.com/v1",
    defaultModel: "gpt-4o-mini",
    models: ["gpt-4o-mini", "gpt-4o", "o3-mini"],
    requiresKey: true,
  },
  {
    id: "ollama",
    name: "Ollama（本机离线模型）",
    nameEn: "Ollama (Local)",
    region: "local",
    baseUrl: "http://127.0.0.1:11434/v1",
    defaultModel: "qwen2.5-coder:7b",
    models: ["qwen2.5-coder:7b", "deepseek-r1:8b", "llama3.1"],
    requiresKey: false,
  },
  {
    id: "custom",
    name: "自定义 OpenAI 兼容接口",
    nameEn: "Custom OpenAI-Compatible",
    region: "global",
    baseUrl: "",
    defaultModel: "",
    models: [],
    requiresKey: true,
  },
];

export const DEFAULT_PROVIDER_ID = "deepseek";

export function findPreset(id: string): AiProviderPreset | undefined {
  return aiProviderPresets.find((preset) => preset.id === id);
}

export function presetOrDefault(id: string): AiProviderPreset {
  return findPreset(id) ?? findPreset(DEFAULT_PROVIDER_ID)!;
}

/**
 * True when a base URL names this machine: "localhost", 127.0.0.0/8 or ::1. Pane output is
 * attached by default only for such an endpoint, since nothing then leaves the machine.
 */
export function isLoopbackBaseUrl(baseUrl: string): boolean {
  const match = /^(?:https?):\/\/([^/?#]*)/i.exec(baseUrl.trim());
  if (!match) return false;
  let host = match[1]!.toLowerCase();
  if (host.includes("@")) return false;
  if (host.startsWith("[")) host = host.slice(1, host.indexOf("]") < 0 ? undefined : host.indexOf("]"));
  else if (host.split(":").length === 2) host = host.split(":")[0]!;
  return host === "localhost" || host === "::1" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}
