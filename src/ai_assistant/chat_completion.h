#pragma once
// The assistant's chat-completion client: one POST of a whole conversation to an OpenAI-compatible
// endpoint chosen by the user, over HTTPS, or plain HTTP to the local loopback only (a local model
// server). No streaming, no retry, no state between calls. The pure steps (endpoint vetting, the
// request body, the reply mapping) are separate from the exchange so tables drive them directly.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/secure.h"
#include "models/services.h"
#include "net/http_message.h"
#include "net/https_client.h"

namespace ai_assistant {

inline constexpr std::chrono::seconds kChatLimit{90};
inline constexpr std::size_t kMaxReplyBytes = 2'097'152;
inline constexpr std::size_t kReadSize = 8192;
inline constexpr double kTemperature = 0.2;

inline constexpr const char* kEmptyModel = "Model name cannot be empty";
inline constexpr const char* kEmptyMessages = "Messages cannot be empty";
inline constexpr const char* kTimedOut = "AI request timed out";
inline constexpr const char* kKeyCharacters = "Invalid characters in API key";
inline constexpr const char* kTooLarge = "AI response exceeded size limit";
inline constexpr const char* kIncomplete = "Incomplete HTTP response from AI provider";
inline constexpr const char* kEmptyReply = "AI provider returned an empty response";
inline constexpr const char* kProviderError = "AI provider returned an error";
inline constexpr const char* kLoopbackOnly =
    "Plain HTTP is only allowed for local loopback (localhost / 127.0.0.1). Use HTTPS for remote models.";

struct AiEndpoint {
  std::string host;
  std::uint16_t port = 443;
  bool tls = true;
  std::string path;  // ends in "/chat/completions"
};

// Throws core::Error with the message of the step that refused the address.
AiEndpoint parse_ai_endpoint(std::string_view base_url);

// The compact request body: messages, model, stream false, temperature 0.2, keys in byte order.
std::string request_body(std::string_view model, const std::vector<models::AiChatMessage>& messages);

// The request head and body, byte for byte; the key (trimmed) goes into an Authorization line
// when not empty.
std::string request_bytes(const AiEndpoint& endpoint, std::string_view api_key, const std::string& body);

// What a whole response (head and body as received) means: the reply, or the provider's error.
models::AiChatReply read_reply(std::span<const std::uint8_t> response, const std::string& model);

struct ChatRequest {
  std::string base_url;
  core::SecretString api_key;
  std::string model;
  std::vector<models::AiChatMessage> messages;
};

// The whole call within kChatLimit (or `limit` for tests).
asio::awaitable<models::AiChatReply> chat_completion(ChatRequest request, net::ClientOptions options = {},
                                                     std::chrono::milliseconds limit = kChatLimit);

// The client options of the assistant: its own messages, no redirects, loopback-only plain HTTP.
net::ClientOptions client_options();

}  // namespace ai_assistant
