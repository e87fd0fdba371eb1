#pragma once
// Unsigned number parsing for protocol text (ports, status codes, sizes). Failures carry the
// parser's reason as the system reports it: "cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type".
#include <cstdint>
#include <string_view>

namespace net {

// Decimal, an optional leading "+" accepted. Throws core::Error with the reason.
std::uint64_t parse_decimal(std::string_view text, std::uint64_t max);
// Hexadecimal digits 0-9, a-f, A-F, an optional leading "+". Throws core::Error with the reason.
std::uint64_t parse_hex(std::string_view text);

}  // namespace net
