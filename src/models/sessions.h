#pragma once
// Records of terminal sessions, prompts and session tools, as they cross the bridge.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "models/enum_names.h"

namespace models {

enum class SshRouteStage { Dns, Tcp, Tunnel, Handshake, HostKey, Authentication, Authenticated, Terminal };
inline constexpr EnumNames<SshRouteStage, 8> kSshRouteStage{
    {"dns", "tcp", "tunnel", "handshake", "hostKey", "authentication", "authenticated", "terminal"}};

// One message on a session's event channel, tagged by "type".
struct DataEvent {
  std::vector<std::uint8_t> bytes;
};
struct StatusEvent {
  std::string state;  // "connecting", "connected", "closed", "error"
  std::optional<std::string> message;
  std::optional<bool> retryable;
};
struct SshRouteEvent {
  SshRouteStage stage = SshRouteStage::Dns;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t hop = 0;
  std::uint64_t total = 0;
};
using SessionEvent = std::variant<DataEvent, StatusEvent, SshRouteEvent>;

struct AuthQuestion {
  std::string text;
  bool echo = false;
};

struct AuthPrompt {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::uint64_t hop = 0;
  std::uint64_t total = 0;
  std::string name;
  std::string instructions;
  std::vector<AuthQuestion> prompts;
};

// Payload of "ssh-auth-prompt": the id first, then the prompt's keys in the same object.
struct PromptRequest {
  std::string id;
  AuthPrompt prompt;
};

struct TmuxSession {
  std::string id;
  std::string name;
};

struct LocalForwardInfo {
  std::string id;
  std::uint16_t local_port = 0;
  std::string remote_host;
  std::uint16_t remote_port = 0;
  std::optional<std::string> last_error;
};

struct SocksProxyInfo {
  std::string id;
  std::uint16_t local_port = 0;
  std::optional<std::string> last_error;
};

struct ServerMetrics {
  std::uint64_t cpu_total_ticks = 0;
  std::uint64_t cpu_idle_ticks = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint64_t disk_used_bytes = 0;
};

core::Json to_json(const SessionEvent& v);
core::Json to_json(const PromptRequest& v);
core::Json to_json(const TmuxSession& v);
core::Json to_json(const LocalForwardInfo& v);
core::Json to_json(const SocksProxyInfo& v);
core::Json to_json(const ServerMetrics& v);

// Bytes as a JSON array of numbers 0-255.
core::Json bytes_json(const std::vector<std::uint8_t>& bytes);
core::Json bytes_json(const std::uint8_t* data, std::size_t size);
// The "data" record around a payload already in JSON form: an array of numbers, or the single
// binary value a channel carries compactly (bridge::byte_value).
core::Json data_record(core::Json bytes);

}  // namespace models
