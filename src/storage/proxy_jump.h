#pragma once
// The ProxyJump grammar shared by saving hosts, resolving routes and the imports: a
// comma-separated list of [ssh://][user@]host[:port] targets, first hop first, at most eight.
// An element with neither user nor port may also be the label of a saved host; the route
// resolution decides which.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace storage {

inline constexpr std::size_t kMaxJumpHosts = 8;
inline constexpr const char* kInvalidProxyJump = "Invalid ProxyJump. Use an SSH alias or [user@]host[:port].";

// "SSH route exceeds 8 jump hosts".
std::string route_too_long_message();

struct JumpTarget {
  std::string host;
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;
  bool operator==(const JumpTarget&) const = default;
};

// Letters, digits (any script), '-', '.', '_': what a host name or user name may hold.
bool is_name_text(std::string_view text);

// A decimal port 1..65535 with an optional leading '+'; nothing for anything else.
std::optional<std::uint16_t> parse_config_port(std::string_view text);

// USER when set and valid UTF-8 (empty counts as set), else USERNAME by the same rule, else "root".
std::string default_ssh_user(const core::Environment& env = core::process_environment());

// The targets of a ProxyJump text; blank or "none" gives none. Fails with kInvalidProxyJump or
// route_too_long_message().
std::vector<JumpTarget> parse_proxy_jump(std::string_view text);

// Absent stays absent; a text naming no target becomes absent; otherwise the text with each
// comma-separated element trimmed and rejoined with ','. Fails as parse_proxy_jump does.
std::optional<std::string> normalize_proxy_jump(const std::optional<std::string>& text);

}  // namespace storage
