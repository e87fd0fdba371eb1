// Response heads and chunked bodies come from the network: no parser may crash, read out of bounds
// or loop, whatever the bytes. The first byte picks the parser; the rest is its input. A body's
// framing must judge the same bytes the same way however they are split into reads, keep no more
// than it was given, and call a chunked body whole only when the decoder reads it to its end.
#include <cstddef>
#include <cstdint>
#include <algorithm>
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
      const std::span<const std::uint8_t> body(head.body_prefix);
      net::BodyFraming whole_read(head);
      const std::size_t kept = whole_read.feed(body);
      if (kept > body.size()) __builtin_trap();
      const std::size_t piece = 1 + (data[0] >> 1) % 7;
      net::BodyFraming split(head);
      std::size_t kept_split = 0;
      for (std::size_t at = 0; at < body.size(); at += piece)
        kept_split += split.feed(body.subspan(at, std::min(piece, body.size() - at)));
      if (kept_split != kept || split.whole() != whole_read.whole()) __builtin_trap();
      if (whole_read.whole() && whole_read.kind() == net::BodyFraming::Kind::Chunked) {
        try {
          net::decode_chunked(body.first(kept));
        } catch (const core::Error&) {
          __builtin_trap();
        }
      }
    }
  } catch (const core::Error&) {
  }
  return 0;
}
