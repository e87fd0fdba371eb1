#pragma once
// Text helpers shared by several modules.
#include <string>
#include <string_view>

namespace core {

// Lower-cases UTF-8 text with the C library's Unicode case tables (C.UTF-8); bytes that are not
// valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// The text with leading and trailing whitespace (Unicode White_Space) removed.
std::string_view trim(std::string_view text);

}  // namespace core
