// The assistant's settings record in local storage. API keys are not in it: the backend keeps them
// encrypted with the vault key, and the record only says whether one is set. Every stored field is
// checked when read; a value of the wrong type counts as missing.

import { DEFAULT_PROVIDER_ID, findPreset, isLoopbackBaseUrl, presetOrDefault } from "./providers";

export const AI_SETTINGS_STORAGE_KEY = "ruvex_ai_config_v1";

export interface ProviderConfig {
  baseUrl: string;
  model: string;
  /** Whether the backend holds a key for this provider. */
  keySet: boolean;
}

export interface AiSettings {
  providerId: string;
  /** Null until the user chooses; then the endpoint decides (on only for a loopback endpoint). */
  includeContext: boolean | null;
  configs: Record<string, ProviderConfig>;
}

export interface LoadedSettings {
  settings: AiSettings;
  /** Keys found in the clear in an older record, to hand to the backend and drop. */
  plainKeys: Record<string, string>;
}

export const DEFAULT_SETTINGS: AiSettings = { providerId: DEFAULT_PROVIDER_ID, includeContext: null, configs: {} };

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

/** Reads a stored record; anything unreadable gives the defaults. */
export function loadSettings(raw: string | null): LoadedSettings {
  const plainKeys: Record<string, string> = {};
  if (raw === null) return { settings: { ...DEFAULT_SETTINGS, configs: {} }, plainKeys };
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return { settings: { ...DEFAULT_SETTINGS, configs: {} }, plainKeys };
  }
  if (!isRecord(parsed)) return { settings: { ...DEFAULT_SETTINGS, configs: {} }, plainKeys };

  const storedId = text(parsed.providerId);
  const providerId = storedId !== undefined && findPreset(storedId) ? storedId : DEFAULT_PROVIDER_ID;
  const includeContext = typeof parsed.includeContext === "boolean" ? parsed.includeContext : null;
  const configs: Record<string, ProviderConfig> = {};
  if (isRecord(parsed.configs)) {
    for (const [id, entry] of Object.entries(parsed.configs)) {
      const preset = findPreset(id);
      if (!preset || !isRecord(entry)) continue;
      const apiKey = text(entry.apiKey);
      if (apiKey !== undefined && apiKey.trim() !== "") plainKeys[id] = apiKey;
      configs[id] = {
        baseUrl: text(entry.baseUrl) ?? preset.baseUrl,
        model: text(entry.model) ?? preset.defaultModel,
        keySet: entry.keySet === true || plainKeys[id] !== undefined,
      };
    }
  }
  return { settings: { providerId, includeContext, configs }, plainKeys };
}

/** The record as stored: never with a key in it. */
export function serializeSettings(settings: AiSettings): string {
  const configs: Record<string, ProviderConfig> = {};
  for (const [id, c] of Object.entries(settings.configs))
    configs[id] = { baseUrl: c.baseUrl, model: c.model, keySet: c.keySet };
  return JSON.stringify({ providerId: settings.providerId, includeContext: settings.includeContext, configs });
}

export function activeConfig(settings: AiSettings): ProviderConfig {
  const preset = presetOrDefault(settings.providerId);
  return settings.configs[preset.id] ?? { baseUrl: preset.baseUrl, model: preset.defaultModel, keySet: false };
}

/** Whether pane output goes with a question: the user's choice, else only to a loopback endpoint. */
export function contextEnabled(settings: AiSettings): boolean {
  if (settings.includeContext !== null) return settings.includeContext;
  return isLoopbackBaseUrl(activeConfig(settings).baseUrl);
}

/** What stops a question from being sent, or null when it can go. */
export type SendBlock = "needKey" | "needEndpoint" | null;

export function sendBlock(settings: AiSettings): SendBlock {
  const preset = presetOrDefault(settings.providerId);
  const config = activeConfig(settings);
  if (preset.requiresKey && !config.keySet) return "needKey";
  if (config.baseUrl.trim() === "" || config.model.trim() === "") return "needEndpoint";
  return null;
}
