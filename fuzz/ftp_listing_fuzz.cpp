// Listing lines come straight from the server: every input must give an entry or nothing, never a
// crash, and an entry's path must sit under the base directory it was read in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/ftp_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = transfer::parse_ftp_line(text, "/base", 2026);
  if (entry) {
    if (entry->name.empty() || entry->name == "." || entry->name == "..") std::abort();
    if (entry->path.rfind("/base/", 0) != 0) std::abort();
    if (!entry->permissions || entry->permissions->size() != 10) std::abort();
    if (!entry->modified) std::abort();
  }
  return 0;
}
