#pragma once
// The two SSH intervals the user chooses, as stored and as they cross the bridge.
#include <cstdint>

#include "core/json.h"

namespace models {

struct SshPreferences {
  std::uint16_t keepalive_seconds = 15;
  std::uint16_t connect_timeout_seconds = 15;
  bool operator==(const SshPreferences&) const = default;
};

core::Json to_json(const SshPreferences& v);
SshPreferences read_ssh_preferences(const core::Json& v);

}  // namespace models
