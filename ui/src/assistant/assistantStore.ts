// The assistant's store: whether the panel is open, the provider settings (written back to local
// storage on every change, never with a key in them) and the conversation, which lives only in
// memory.

import { create } from "zustand";
import { assistantApi } from "../bridge/assistantApi";
import { readStored, writeStored } from "../lib/storage";
import type { ChatMessage } from "./messages";
import { presetOrDefault } from "./providers";
import { activeConfig, AI_SETTINGS_STORAGE_KEY, loadSettings, serializeSettings, type AiSettings, type ProviderConfig } from "./settings";

export interface AssistantStore extends AiSettings {
  open: boolean;
  messages: ChatMessage[];
  setOpen(open: boolean): void;
  toggleOpen(): void;
  setProviderId(id: string): void;
  setIncludeContext(include: boolean): void;
  updateActiveConfig(change: Partial<ProviderConfig>): void;
  getActiveConfig(): ProviderConfig;
  appendMessage(message: ChatMessage): void;
  clearMessages(): void;
}

export interface AssistantStoreOptions {
  /** Moves a key found in the clear in an older record to the backend. */
  adoptPlainKey?(providerId: string, apiKey: string): Promise<unknown>;
}

function settingsOf(state: AiSettings): AiSettings {
  return { providerId: state.providerId, includeContext: state.includeContext, configs: state.configs };
}

export function createAssistantStore(options: AssistantStoreOptions = {}) {
  const { settings, plainKeys } = loadSettings(readStored(AI_SETTINGS_STORAGE_KEY));
  const store = create<AssistantStore>()((set, get) => {
    const save = (next: AiSettings) => {
      writeStored(AI_SETTINGS_STORAGE_KEY, serializeSettings(next));
      set(next);
    };
    return {
      ...settings,
      open: false,
      messages: [],
      setOpen: (open) => set({ open }),
      toggleOpen: () => set({ open: !get().open }),
      setProviderId: (id) => save({ ...settingsOf(get()), providerId: presetOrDefault(id).id }),
      setIncludeContext: (includeContext) => save({ ...settingsOf(get()), includeContext }),
      updateActiveConfig(change) {
        const current = settingsOf(get());
        const id = presetOrDefault(current.providerId).id;
        const merged = { ...activeConfig(current), ...change };
        save({ ...current, configs: { ...current.configs, [id]: merged } });
      },
      getActiveConfig: () => activeConfig(settingsOf(get())),
      appendMessage: (message) => set({ messages: [...get().messages, message] }),
      clearMessages: () => set({ messages: [] }),
    };
  });
  // An older record held keys in the clear: they go to the backend and the record is rewritten
  // without them at once, whether or not the backend took them.
  if (Object.keys(plainKeys).length > 0) {
    writeStored(AI_SETTINGS_STORAGE_KEY, serializeSettings(settings));
    for (const [id, key] of Object.entries(plainKeys)) {
      void Promise.resolve(options.adoptPlainKey?.(id, key)).catch(() => {
        const state = store.getState();
        const entry = state.configs[id];
        if (!entry) return;
        const configs = { ...state.configs, [id]: { ...entry, keySet: false } };
        writeStored(AI_SETTINGS_STORAGE_KEY, serializeSettings({ ...settingsOf(state), configs }));
        store.setState({ configs });
      });
    }
  }
  return store;
}

export const useAssistantStore = createAssistantStore({ adoptPlainKey: (id, key) => assistantApi.setApiKey(id, key) });
