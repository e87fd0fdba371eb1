// Base64 payloads as the page sends them in the bridge's compact byte form. Whatever decodes must
// encode back to exactly the same text (one encoding per byte string), and encoding then decoding
// any bytes must give them back.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = core::decode_base64(text)) {
    if (core::base64(*bytes) != text) std::abort();
  }
  auto again = core::decode_base64(core::base64(std::span<const std::uint8_t>(data, size)));
  if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  return 0;
}
