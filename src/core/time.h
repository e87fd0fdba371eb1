#pragma once
// Times as the backend stores them: UTC RFC 3339 with the offset "+00:00" and a fractional part
// only when the sub-second part is not zero.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace core {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);
// Accepts "Z" or a numeric offset ±00:00..±23:59, a four-digit year and only dates that exist;
// returns nothing for anything else.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// "%Y-%m-%d %H:%M" in UTC, the form listings show.
std::string format_system_time(std::chrono::system_clock::time_point t);

}  // namespace core
