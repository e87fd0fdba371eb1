#pragma once
// Text helpers shared by several modules.
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Decodes the UTF-8 sequence at text[i]: its length, or 0 when it is not valid (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t* code_point);
bool is_valid_utf8(std::string_view text);
// The length of the broken sequence at text[i] (where utf8_decode gave 0): the longest prefix
// that could still have begun a valid sequence, at least one byte. Each such run reads as one
// U+FFFD, so every reader of outside text turns the same bad input into the same characters.
std::size_t utf8_invalid_length(std::string_view text, std::size_t i);
// Decodes the character at text[i] and steps past it; a broken sequence reads as U+FFFD.
char32_t utf8_next(std::string_view text, std::size_t& i);
// The text with every broken sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Outside text made fit for an error message: control characters (C0, DEL, C1) dropped, broken
// sequences read as U+FFFD, at most `max_chars` characters kept.
std::string clean_error_text(std::string_view text, std::size_t max_chars);

// Lower-cases UTF-8 text with the C library's Unicode case tables (C.UTF-8); bytes that are not
// valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// Messages show at most this many characters of a value, so an oversized value in gives a short
// error back.
inline constexpr std::size_t kQuotedChars = 200;
// Unicode White_Space.
bool is_white_space(char32_t code_point);
// Appends the UTF-8 form of a code point (the caller checks it is a scalar value).
void append_utf8(char32_t code_point, std::string& out);
// ASCII letters lower-cased, every other byte kept; and equality under that folding.
std::string ascii_lower(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);

// The lines of a text split at '\n', a '\r' before it dropped; a text ending in '\n' ends with an
// empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped ("\n",
// "\u{1b}"), as error messages show a value. After `max_chars` characters (a byte that is not
// UTF-8 counts as one) the quote closes and "…" follows.
std::string quoted(std::string_view text, std::size_t max_chars = kQuotedChars);
// The text unescaped, cut the same way (for messages that show a value in their own quotes).
std::string shortened(std::string_view text, std::size_t max_chars = kQuotedChars);

// The text with leading and trailing whitespace (Unicode White_Space) removed.
std::string_view trim(std::string_view text);

}  // namespace core
