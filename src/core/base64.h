#pragma once
// Standard base64 (RFC 4648, with padding), for byte payloads carried inside JSON text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Appends the encoding of `bytes` to `out`.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
std::string base64(std::span<const std::uint8_t> bytes);

// The bytes of a padded encoding; nothing when the text is not one (a length that is not a
// multiple of four, a character outside the alphabet, misplaced padding, non-zero spare bits).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace core
