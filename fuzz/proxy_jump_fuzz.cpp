// ProxyJump texts come from saved hosts, OpenSSH configuration files and imported profiles.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "storage/proxy_jump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto targets = storage::parse_proxy_jump(text);
    if (targets.size() > storage::kMaxJumpHosts) __builtin_trap();
    // The normalised text reads back as the same targets.
    auto normal = storage::normalize_proxy_jump(text);
    if (normal && storage::parse_proxy_jump(*normal) != targets) __builtin_trap();
  } catch (const core::Error&) {
  }
  storage::parse_config_port(text);
  return 0;
}
