// libssh's error text carries the server's own disconnect description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/disconnect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ssh::TransportEnd end = ssh::parse_transport_error(text);
  std::string reason = ssh::transport_end_reason(end);
  ssh::retryable_transport_end(end);
  ssh::disconnect_record(1, 2, end);
  ssh::clean_error_text(text, ssh::kDisconnectDescriptionChars);
  // What the user is shown stays short whatever the server sent.
  if (reason.size() > 1024) __builtin_trap();
  return 0;
}
