#pragma once
// A look at the user's SSH agent before libssh uses it, so that a missing variable, a dead socket
// or an agent that cannot list its keys fails with a message that says so. libssh then signs
// through the same socket.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"

namespace ssh {

inline constexpr const char* kAgentConnectFailed = "Failed to connect to local SSH agent (SSH_AUTH_SOCK)";
inline constexpr const char* kAgentListFailed = "Failed to list identities from SSH agent";
inline constexpr std::chrono::seconds kAgentProbeTimeout{10};
// Agent replies longer than this are refused.
inline constexpr std::size_t kMaxAgentReplyBytes = 256 * 1024;

struct AgentIdentity {
  std::vector<std::uint8_t> key_blob;
  std::string comment;
};

struct AgentProbe {
  std::string socket_path;
  std::vector<AgentIdentity> identities;  // in the agent's order
};

// Connects to the agent at `socket_path` (the value of SSH_AUTH_SOCK) and lists its identities;
// the connection is closed again. Fails with kAgentConnectFailed or kAgentListFailed over the cause.
AgentProbe probe_agent(const std::optional<std::string>& socket_path,
                       std::chrono::milliseconds timeout = kAgentProbeTimeout);
inline AgentProbe probe_agent(const core::Environment& env, std::chrono::milliseconds timeout = kAgentProbeTimeout) {
  return probe_agent(env.get("SSH_AUTH_SOCK"), timeout);
}

// Parses an SSH2_AGENT_IDENTITIES_ANSWER message body (type byte first). Throws on malformed input.
std::vector<AgentIdentity> parse_identities_answer(const std::vector<std::uint8_t>& message);

}  // namespace ssh
