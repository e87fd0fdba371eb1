#pragma once
// The host library as a route connect sees it: the user's SSH preferences, read at the start of
// every connect, and the trust store of pinned host keys, one per "host:port". The host store
// implements it; the transport knows no more of it than this.
#include <optional>
#include <string>

#include "models/ssh_preferences.h"

namespace ssh {

struct PinnedHostKey {
  std::string algorithm;
  std::string fingerprint;
};

class RouteStore {
 public:
  virtual ~RouteStore() = default;

  virtual models::SshPreferences ssh_preferences() = 0;
  // The pinned fingerprint of the endpoint, if any.
  virtual std::optional<std::string> check_host_key(const std::string& host_port) = 0;
  // The pinned key of the endpoint with its algorithm, if any.
  virtual std::optional<PinnedHostKey> pinned_host_key(const std::string& host_port) = 0;
  // Pins a key; fails when another key is pinned for the endpoint already.
  virtual void trust_host_key(const std::string& host_port, const std::string& algorithm,
                              const std::string& fingerprint) = 0;
};

}  // namespace ssh
