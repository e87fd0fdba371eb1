/*
 * Makes version-4 UUIDs from a Random source and converts UUIDs to and from text. new_uuid_v4
 * fills 16 bytes and stamps the version and variant bits, and to_string writes the 36-character
 * lower-case hyphenated form. parse_uuid picks the form by exact length, removes a URN prefix or
 * braces, and hands what remains to parse_digits, which reads two hex digits per byte.
 */
#include "core/uuid.h"

namespace core {

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

Uuid new_uuid_v4(Random& random) {
  Uuid u;
  random.fill(u.bytes);
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become binary 10, so 0xFF
  // bytes turn into 0x4F and 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string new_id(Random& random) { return new_uuid_v4(random).to_string(); }

static int uuid_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) {
  Uuid u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = uuid_hex_digit(s[pos]), lo = uuid_hex_digit(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Lengths gate each form: 45 is the 9-character prefix plus 36, and 38 is 36 plus two braces, so
  // a braced URN matches neither and fails.
  if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) text.remove_prefix(kUrn.size());
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 32) return parse_digits(text, false);
  return std::nullopt;
}

}  // namespace core
