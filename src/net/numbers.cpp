/*
 * Parses unsigned decimal or hexadecimal protocol text against a ceiling; both entry points run
 * one digit loop that throws core::Error with one of three fixed reasons.
 */
#include "net/numbers.h"

#include "core/error.h"

namespace net {

namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";

int digit_value(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (base == 16 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (base == 16 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v;
}

std::uint64_t parse_in_base(std::string_view text, unsigned base, std::uint64_t max) {
  // Only one '+' is dropped, and that happens before the empty check, so "+" alone is reported as
  // empty and "++5" as an invalid digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) throw core::Error(kEmpty);
  std::uint64_t value = 0;
  bool overflow = false;
  // Every character is checked for being a digit before size counts, so "99999x" reads as an
  // invalid digit, not as too large.
  for (char c : text) {
    int d = digit_value(c, base);
    if (d < 0) throw core::Error(kInvalidDigit);
    if (overflow) continue;
    // This is checked before multiplying so the value never passes max. With max 65535, "65536"
    // reaches 6553 against (65535-6)/10 = 6552 and overflows, while "65535" meets 6553 against
    // 6553 and fits.
    if (value > (max - static_cast<std::uint64_t>(d)) / base) {
      overflow = true;
      continue;
    }
    value = value * base + static_cast<std::uint64_t>(d);
  }
  if (overflow) throw core::Error(kTooLarge);
  return value;
}

}  // namespace

std::uint64_t parse_decimal(std::string_view text, std::uint64_t max) { return parse_in_base(text, 10, max); }

std::uint64_t parse_hex(std::string_view text) { return parse_in_base(text, 16, UINT64_MAX); }

}  // namespace net
