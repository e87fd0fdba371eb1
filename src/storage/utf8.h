#pragma once
// Walking UTF-8 text one code point at a time, for the validators of this module.
#include <cstddef>
#include <string_view>

namespace storage::utf8 {

// Decodes the sequence at text[i]: its length, or 0 when it is not valid UTF-8.
std::size_t decode(std::string_view text, std::size_t i, char32_t* code_point);

bool is_valid(std::string_view text);

}  // namespace storage::utf8
