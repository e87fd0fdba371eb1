#pragma once
// Everything one connection needs, secrets decrypted, with its jump route. Made from a saved host
// by HostStore::resolve_connect_config, or from an inline quick configuration by the connect
// commands. Lives only as long as the connect that asked for it; never stored or sent to the
// interface. The secrets wipe themselves when dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/secure.h"
#include "models/hosts.h"

namespace models {

struct ResolvedConnectConfig {
  models::HostProtocol protocol = models::HostProtocol::Ssh;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  models::AuthType auth_type = models::AuthType::Password;
  std::optional<core::SecretString> password;
  std::optional<std::string> private_key_path;
  std::optional<core::SecretString> passphrase;
  bool ftps_implicit = false;
  std::optional<std::string> default_remote_dir;
  // First hop first; empty for a direct connection and inside every hop.
  std::vector<ResolvedConnectConfig> jump_hosts;
};

struct HostSecrets {
  std::optional<core::SecretString> password;
  std::optional<core::SecretString> passphrase;
};

// An inline quick configuration as a connect target: used unchanged, without a route.
ResolvedConnectConfig from_quick_config(const models::QuickConnectConfig& quick);

}  // namespace models
