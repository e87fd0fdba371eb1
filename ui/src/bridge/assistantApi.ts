// The backend's chat-completion client and its API key store. A key goes to the backend once and
// is kept there encrypted; the page sends an empty key with the provider id and the backend uses
// the stored one. No call ever returns a key.

import { call } from "./commands";
import type { AiChatRequest } from "./types";

export const assistantApi = {
  chatCompletion: (request: AiChatRequest) =>
    call("ai_chat_completion", {
      baseUrl: request.baseUrl,
      apiKey: request.apiKey,
      model: request.model,
      messages: request.messages,
      providerId: request.providerId,
    }),
  setApiKey: (providerId: string, apiKey: string) => call("set_ai_api_key", { providerId, apiKey }),
  clearApiKey: (providerId: string) => call("clear_ai_api_key", { providerId }),
};
