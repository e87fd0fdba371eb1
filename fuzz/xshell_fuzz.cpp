// Xshell session files, from raw file bytes to a candidate host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "storage/profile_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    profile_import::parse_xshell(profile_import::decode_session_bytes(bytes), "session", "fuzz");
  } catch (const core::Error&) {
  }
  return 0;
}
