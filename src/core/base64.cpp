/*
 * Encodes bytes as padded base64 and decodes such text strictly. Both directions use one alphabet.
 * The decoder maps each character through a 256-entry table built at compile time, where every
 * byte outside the alphabet maps to a marker with its top two bits set. Encoding appends into room
 * reserved in one step. Decoding sizes its output from the text length minus padding, and gives
 * nothing at the first group that breaks a rule.
 */
#include "core/base64.h"

#include <array>

namespace core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// Every slot starts as kInvalid (0xff) and only alphabet characters get indices 0 to 63, so a
// single test against 0xc0 rejects everything else.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  const std::size_t at = out.size();
  // Written through a pointer into room made up front: terminal output runs through here on every
  // record, and a push_back per character costs several times the encoding itself.
  out.resize(at + (size + 2) / 3 * 4);
  // Taken after the resize, since resizing may move the string's buffer.
  char* p = out.data() + at;
  const std::uint8_t* d = bytes.data();
  std::size_t i = 0;
  // Each 3 bytes give 4 characters. For 5 bytes the room is (5 + 2) / 3 * 4 = 8; this loop writes
  // one group and the two-byte tail below writes the other.
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t(d[i]) << 16) | (std::uint32_t(d[i + 1]) << 8) | d[i + 2];
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = kAlphabet[(v >> 6) & 63];
    p[3] = kAlphabet[v & 63];
    p += 4;
  }
  // One leftover byte fills two characters (its 8 bits, then 4 zero bits) and two '='; two
  // leftover bytes fill three characters and one '='.
  if (size - i == 1) {
    const std::uint32_t v = std::uint32_t(d[i]) << 16;
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = '=';
    p[3] = '=';
  } else if (size - i == 2) {
    const std::uint32_t v = (std::uint32_t(d[i]) << 16) | (std::uint32_t(d[i + 1]) << 8);
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = kAlphabet[(v >> 6) & 63];
    p[3] = '=';
  }
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // An empty text passes every check and yields an empty vector.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Only the last two characters count as padding; an '=' anywhere else decodes to kInvalid and is
  // refused by the table test.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // For example, "QUI=" gives 4 / 4 * 3 - 1 = 2 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 - pad);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  // The padded last group is kept out of the loop, which would refuse its '=' characters.
  const std::size_t full = pad ? text.size() - 4 : text.size();
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint8_t a = kDecode[s[i]], b = kDecode[s[i + 1]], c = kDecode[s[i + 2]], e = kDecode[s[i + 3]];
    if ((a | b | c | e) & 0xc0) return std::nullopt;  // outside the alphabet, or padding
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | e;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
  if (pad) {
    const std::size_t i = full;
    const std::uint8_t a = kDecode[s[i]], b = kDecode[s[i + 1]];
    // With two '=' the third character is padding too, so it contributes zero bits instead of
    // being looked up.
    const std::uint8_t c = pad == 1 ? kDecode[s[i + 2]] : 0;
    if ((a | b | c) & 0xc0) return std::nullopt;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    // The bits past the last byte must be zero, so every byte string has exactly one encoding.
    if (pad == 2 ? (v & 0xffff) != 0 : (v & 0xff) != 0) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (pad == 1) o[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace core
