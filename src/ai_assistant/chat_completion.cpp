/*
 * Vets a user-given base URL, builds the JSON request and its HTTP bytes, sends them, and turns
 * the response into a reply or an error. chat_completion checks the model and messages first, then
 * calls parse_ai_endpoint, request_body and request_bytes in that order, and runs exchange under a
 * deadline. exchange reads until the body's framing ends it or the peer closes, then passes the
 * whole buffer to read_reply, which parses the head again and decodes the body. Plain HTTP is
 * limited to loopback names in parse_ai_endpoint, and again through the options handed to
 * open_stream.
 */
#include "ai_assistant/chat_completion.h"

#include <asio/this_coro.hpp>

#include <optional>

#include "core/error.h"
#include "core/text.h"
#include "net/url.h"
#include "updater/deadline.h"

namespace ai_assistant {

namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kCompletionsPath = "/chat/completions";

constexpr const char* kWrongScheme = "API Base URL must start with https:// (or http://localhost for local Ollama)";
constexpr const char* kUrlCharacters = "Invalid characters in API Base URL";
constexpr const char* kMissingHost = "API Base URL is missing host";
constexpr const char* kUserinfo = "Userinfo is not allowed in API Base URL";
constexpr const char* kBadPort = "Invalid port in API Base URL";

const net::ChunkedMessages kChunkedMessages{"Malformed chunked HTTP response", "Truncated chunked HTTP response"};

bool is_loopback_name(std::string_view host) {
  std::string lower = net::ascii_lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

// The text at a JSON pointer when it leads to a string.
std::optional<std::string> string_at(const core::Json& value, const char* pointer) {
  const core::Json::json_pointer at(pointer);
  // The contains check turns a missing path, such as "/choices/0" on an empty array, into nullopt
  // instead of a throw from at().
  if (!value.contains(at)) return std::nullopt;
  const core::Json& found = value.at(at);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

// Bytes as text, every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    // A return of 0 marks an invalid sequence, and only its first byte is replaced, so
    // "a\xFF\xFFb" becomes "a", two U+FFFD, then "b".
    std::size_t n = core::utf8_decode(bytes, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

core::Json parse_body(std::string_view body) {
  // Parsing without exceptions marks bad JSON as discarded. Such a body is wrapped as
  // {"error":{"message":text}}, so read_reply's error path quotes it, while a 2xx status finds no
  // content there.
  core::Json parsed = core::Json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  core::Json wrapped = core::Json::object();
  wrapped["error"] = core::Json{{"message", lossy_utf8(body)}};
  return wrapped;
}

}  // namespace

AiEndpoint parse_ai_endpoint(std::string_view base_url) {
  std::string_view text = core::trim(base_url);
  while (text.ends_with('/')) text.remove_suffix(1);

  AiEndpoint endpoint;
  std::string_view rest;
  if (text.starts_with(kHttps)) {
    rest = text.substr(kHttps.size());
  } else if (text.starts_with(kHttp)) {
    rest = text.substr(kHttp.size());
    endpoint.tls = false;
  } else {
    throw core::Error(kWrongScheme);
  }
  // Space, CR and LF would break the request line or the Host header built from this text.
  if (rest.find_first_of("\r\n ") != std::string_view::npos) throw core::Error(kUrlCharacters);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // The path keeps its leading slash and is empty when the authority has none.
  std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  if (authority.empty()) throw core::Error(kMissingHost);
  if (authority.find('@') != std::string_view::npos) throw core::Error(kUserinfo);

  net::HostPort hp = net::split_authority(authority, endpoint.tls ? 443 : 80, kBadPort);
  // Checked after splitting, so the port never takes part in the loopback test.
  if (!endpoint.tls && !is_loopback_name(hp.host)) throw core::Error(kLoopbackOnly);
  endpoint.host = std::move(hp.host);
  endpoint.port = hp.port;
  // The suffix is added only when missing, so a base that already names the completions path is
  // used as it stands.
  if (!std::string_view(path).ends_with(kCompletionsPath)) path += kCompletionsPath;
  endpoint.path = std::move(path);
  return endpoint;
}

std::string request_body(std::string_view model, const std::vector<models::AiChatMessage>& messages) {
  core::Json body = core::Json::object();
  core::Json list = core::Json::array();
  for (const auto& m : messages) list.push_back(models::to_json(m));
  body["messages"] = std::move(list);
  body["model"] = std::string(core::trim(model));
  body["stream"] = false;
  body["temperature"] = kTemperature;
  try {
    // With the strict handler, invalid UTF-8 in a message or model throws, and the throw is turned
    // into a core::Error.
    return body.dump(-1, ' ', false, core::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    throw core::Error(e.what());
  }
}

std::string request_bytes(const AiEndpoint& endpoint, std::string_view api_key, const std::string& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.path = endpoint.path;
  request.host_value = net::host_value(endpoint.host, endpoint.port, endpoint.tls ? 443 : 80);
  request.accept.clear();  // named below, after the content type
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Content-Length", std::to_string(body.size())}};
  const std::string_view key = core::trim(api_key);
  if (!key.empty()) {
    // CR or LF in the key would let it start new header lines.
    if (key.find_first_of("\r\n") != std::string_view::npos) throw core::Error(kKeyCharacters);
    request.last_headers.emplace_back("Authorization", "Bearer " + std::string(key));
  }
  request.body = body;
  return net::request_bytes(request);
}

models::AiChatReply read_reply(std::span<const std::uint8_t> response, const std::string& model) {
  const auto head_end = net::find_head_end(response);
  if (!head_end) throw core::Error(kIncomplete);
  net::HttpResponseHead head;
  try {
    head = net::parse_response_head(response, *head_end);
  } catch (const core::Error& e) {
    // The decoder's reason stands alone here; a bad status line keeps its own message.
    if (e.messages().size() > 1) throw core::Error(e.messages().back());
    throw;
  }
  // Chunked bodies are decoded with this client's own messages. Any other body is taken exactly as
  // it followed the head.
  net::Bytes body_bytes = net::is_chunked(head) ? net::decode_chunked(head.body_prefix, kChunkedMessages)
                                                : std::move(head.body_prefix);
  const std::string_view body(reinterpret_cast<const char*>(body_bytes.data()), body_bytes.size());
  const core::Json value = parse_body(body);

  if (head.status >= 200 && head.status <= 299) {
    models::AiChatReply reply;
    // Content is trimmed, and reasoning is kept only when something is left after trimming.
    // Content of "  " with no reasoning therefore ends in kEmptyReply.
    reply.content = std::string(core::trim(string_at(value, "/choices/0/message/content").value_or("")));
    if (auto reasoning = string_at(value, "/choices/0/message/reasoning_content")) {
      std::string trimmed(core::trim(*reasoning));
      if (!trimmed.empty()) reply.reasoning = std::move(trimmed);
    }
    if (reply.content.empty() && !reply.reasoning) throw core::Error(kEmptyReply);
    reply.model = model;
    return reply;
  }
  // The provider's own text as it stands, blank or not; a body that is not JSON is that text.
  std::optional<std::string> message = string_at(value, "/error/message");
  // The top-level "/message" is tried only on an object. A 401 with neither string gives "HTTP
  // 401: AI provider returned an error".
  if (!message && value.is_object()) message = string_at(value, "/message");
  throw core::Error("HTTP " + std::to_string(head.status) + ": " + message.value_or(kProviderError));
}

net::ClientOptions client_options() {
  net::ClientOptions options;
  options.tls_init = "Failed to initialize TLS";
  options.connect = "Unable to connect to ";
  options.connect_names_port = true;
  options.max_requests = 1;
  options.not_loopback = kLoopbackOnly;
  return options;
}

namespace {

asio::awaitable<models::AiChatReply> exchange(AiEndpoint endpoint, std::string request, std::string model,
                                              net::ClientOptions options) {
  // Set from the endpoint on every call, whatever the caller's options held.
  options.loopback_only = !endpoint.tls;
  auto stream = co_await net::open_stream(endpoint.host, endpoint.port, endpoint.tls, options);
  co_await stream->write_all(request);
  // Done right after the write, since the request carries the Authorization line.
  core::wipe(request);  // it carries the key

  // Once the head is in, the body's framing is followed, so a provider that closes without
  // close_notify after a whole Content-Length or chunked body is answered.
  net::Bytes response;
  response.reserve(kReadSize);
  std::uint8_t chunk[kReadSize];
  std::optional<net::BodyFraming> framing;
  for (;;) {
    std::size_t n = 0;
    // Until a head parses, raw reads are used. After that, read_body follows the framing, and a
    // read of 0 ends the loop in both cases.
    if (framing) n = co_await stream->read_body(chunk, *framing);
    else n = co_await stream->read_some(chunk);
    if (n == 0) break;
    response.insert(response.end(), chunk, chunk + n);
    // The limit counts head and body together and is checked after each append.
    if (response.size() > kMaxReplyBytes) throw core::Error(kTooLarge);
    if (framing) continue;
    const auto head_end = net::find_head_end(response);
    if (!head_end) continue;
    net::HttpResponseHead head;
    try {
      head = net::parse_response_head(response, *head_end);
    } catch (const core::Error&) {
      continue;  // read_reply names the fault once the response is in
    }
    // Set once. Later rounds skip the head search through the continue above.
    framing = net::frame_body(head);
  }
  // The buffer is read again in full, so a head that failed to parse in the loop is reported here.
  co_return read_reply(response, model);
}

}  // namespace

asio::awaitable<models::AiChatReply> chat_completion(ChatRequest request, net::ClientOptions options,
                                                     std::chrono::milliseconds limit) {
  std::string model(core::trim(request.model));
  // Checked before the URL, so an empty model is reported even when the base URL is bad too.
  if (model.empty()) throw core::Error(kEmptyModel);
  if (request.messages.empty()) throw core::Error(kEmptyMessages);
  AiEndpoint endpoint = parse_ai_endpoint(request.base_url);
  std::string body = request_body(model, request.messages);
  std::string bytes = request_bytes(endpoint, request.api_key.str(), body);
  auto operation = exchange(std::move(endpoint), std::move(bytes), model, std::move(options));
  // The exchange's connect, write and reads all fall under this one limit, which fails with
  // kTimedOut.
  co_return co_await updater::within(limit, std::move(operation), kTimedOut);
}

}  // namespace ai_assistant
