// The backend's chat-completion client and its API key store. A key goes to the backend once and
// is kept there encrypted; the page sends an empty key with the provider id and the backend uses
// the stored one. No call ever returns a key.

import { invoke } from "./invoke";

export interface AiChatReply {
  content: string;
  reasoning: string | null;
  model: string;
}

export interface AiChatRequest {
  baseUrl: string;
  apiKey: string;
  model: string;
  messages: { role: string; content: string }[];
  providerId: string;
}

export const assistantApi = {
  chatCompletion: (request: AiChatRequest) =>
    invoke<AiChatReply>("ai_chat_completion", {
      baseUrl: request.baseUrl,
      apiKey: request.apiKey,
      model: request.model,
      messages: request.messages,
      providerId: request.providerId,
    }),
  setApiKey: (providerId: string, apiKey: string) => invoke<null>("set_ai_api_key", { providerId, apiKey }),
  clearApiKey: (providerId: string) => invoke<null>("clear_ai_api_key", { providerId }),
};
