#pragma once
// Generating a user's Ed25519 key pair into ~/.ssh: the private key (0600, created new, never
// replacing anything) and its ".pub" line.
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "models/services.h"

namespace vault_tools {

inline constexpr std::size_t kMaxKeyNameBytes = 64;
inline constexpr const char* kInvalidKeyName = "Key name may only contain letters, digits, '.', '-' and '_'";

// The trimmed name, or a failure with kInvalidKeyName.
std::string checked_key_name(std::string_view name);

struct KeypairDeps {
  const core::Environment* env = &core::process_environment();
  core::Random* random = &core::system_random();
};

// Blocking: the file work of generate_ssh_keypair for an already checked name. An empty
// passphrase means none. When a step fails after a file was created, the files this call created
// are removed again, so a retry with the same name is possible.
models::GeneratedKeypair generate_keypair(const std::string& name, const std::optional<std::string>& passphrase,
                                          KeypairDeps deps = {});

}  // namespace vault_tools
