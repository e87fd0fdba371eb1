#pragma once
// One hop of an SSH route while it is being connected: where it sits in the route, where its
// progress reports go, how keyboard-interactive questions reach the window, and its configuration.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "models/connect_config.h"
#include "models/sessions.h"
#include "ssh/auth_prompter.h"

namespace ssh {

struct DisconnectSlot;

// Where stage reports go (the session's event channel). It must not block; a failure is ignored.
using ProgressSink = std::function<void(const models::SessionEvent&)>;

// The host text with one pair of surrounding brackets removed ("[fe80::1]" -> "fe80::1"); a lone
// "[" stays.
std::string strip_brackets(std::string_view host);

struct RouteStep {
  std::uint64_t hop = 1;
  std::uint64_t total = 1;
  const ProgressSink* progress = nullptr;                // none: nothing is reported
  std::shared_ptr<AuthPrompter> prompts;        // none: keyboard-interactive fails
  std::shared_ptr<DisconnectSlot> disconnect;   // handed to the hop's connection
  const models::ResolvedConnectConfig* config = nullptr;
  std::chrono::seconds timeout{15};

  // The bracket-free host.
  std::string host() const { return strip_brackets(config->host); }
  // "SSH hop {hop}/{total} ({host}:{port})", the host in brackets again when it holds a ':'.
  std::string location() const;
  // Sends an "sshRoute" event with the host as configured (brackets kept).
  void report(models::SshRouteStage stage) const;
};

}  // namespace ssh
