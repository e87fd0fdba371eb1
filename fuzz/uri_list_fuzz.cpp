// Text handed over by a drop from another application.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/uri_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dropped = core::paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& path : dropped.paths) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) __builtin_trap();
  }
  return 0;
}
