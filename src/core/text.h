#pragma once
// Text helpers shared by several modules.
#include <string>
#include <string_view>

namespace core {

// Decodes the UTF-8 sequence at text[i]: its length, or 0 when it is not valid (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t* code_point);
bool is_valid_utf8(std::string_view text);

// Lower-cases UTF-8 text with the C library's Unicode case tables (C.UTF-8); bytes that are not
// valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// Messages show at most this many characters of a value, so an oversized value in gives a short
// error back.
inline constexpr std::size_t kQuotedChars = 200;

// The text in double quotes with quotes, backslashes and control characters escaped ("\n",
// "\u{1b}"), as error messages show a value. After `max_chars` characters (a byte that is not
// UTF-8 counts as one) the quote closes and "…" follows.
std::string quoted(std::string_view text, std::size_t max_chars = kQuotedChars);
// The text unescaped, cut the same way (for messages that show a value in their own quotes).
std::string shortened(std::string_view text, std::size_t max_chars = kQuotedChars);

// The text with leading and trailing whitespace (Unicode White_Space) removed.
std::string_view trim(std::string_view text);

}  // namespace core
