// The keyboard-interactive prompts waiting for the user, in arrival order and keyed by prompt id,
// so a repeated event can never stack a second dialog. Prompts come from the backend's events;
// their payload is checked before it is queued, since it carries server-chosen text.

import { create } from "zustand";

export interface PromptQuestion {
  text: string;
  /** False: the answer is a secret and is typed into a password field. */
  echo: boolean;
}

export interface PromptRequest {
  id: string;
  host: string;
  port: number;
  username: string;
  hop: number;
  total: number;
  name: string;
  instructions: string;
  prompts: PromptQuestion[];
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const count = (value: unknown, fallback: number): number =>
  typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : fallback;

/** The event's request, or null when it has no usable id. Missing texts read as empty. */
export function readPromptRequest(payload: unknown): PromptRequest | null {
  if (!isRecord(payload) || typeof payload.id !== "string" || payload.id === "") return null;
  const prompts = Array.isArray(payload.prompts)
    ? payload.prompts.filter(isRecord).map((prompt) => ({ text: text(prompt.text), echo: prompt.echo === true }))
    : [];
  return {
    id: payload.id,
    host: text(payload.host),
    port: count(payload.port, 22),
    username: text(payload.username),
    hop: count(payload.hop, 1),
    total: count(payload.total, 1),
    name: text(payload.name),
    instructions: text(payload.instructions),
    prompts,
  };
}

export function enqueuePrompt(queue: readonly PromptRequest[], request: PromptRequest): PromptRequest[] {
  return queue.some((queued) => queued.id === request.id) ? [...queue] : [...queue, request];
}

export function dismissPrompt(queue: readonly PromptRequest[], id: unknown): PromptRequest[] {
  return queue.filter((queued) => queued.id !== id);
}

export interface PromptQueueStore {
  queue: PromptRequest[];
  receive(payload: unknown): void;
  dismiss(id: unknown): void;
  clear(): void;
}

export const usePromptQueue = create<PromptQueueStore>()((set, get) => ({
  queue: [],
  receive(payload) {
    const request = readPromptRequest(payload);
    if (request) set({ queue: enqueuePrompt(get().queue, request) });
  },
  dismiss(id) {
    set({ queue: dismissPrompt(get().queue, id) });
  },
  clear() {
    set({ queue: [] });
  },
}));
