// Response heads and chunked bodies come from the network: neither parser may crash, read out of
// bounds or loop, whatever the bytes. The first byte picks the parser; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "net/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  try {
    if (data[0] & 1) {
      net::decode_chunked(input);
    } else if (auto end = net::find_head_end(input)) {
      auto head = net::parse_response_head(input, *end);
      net::is_chunked(head);
      if (head.body_prefix.size() != input.size() - *end) __builtin_trap();
    }
  } catch (const core::Error&) {
  }
  return 0;
}
