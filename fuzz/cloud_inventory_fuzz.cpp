// AWS, DigitalOcean and Azure inventories: shape detection and address choice on any JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "storage/profile_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    profile_import::parse_inventory(profile_import::decode_session_bytes(bytes), "fuzz");
  } catch (const core::Error&) {
  }
  return 0;
}
