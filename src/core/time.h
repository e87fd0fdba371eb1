#pragma once
// Times as the backend reads, stores and shows them. A time from outside (a listing line, a file's
// status, a document) is kept as whole seconds since 1970-01-01 00:00 UTC and the nanoseconds into
// that second, never as the system clock's nanosecond count: that count ends in April 2262, and a
// listing or a file system can name any year up to 9999. Every text here holds the years 0001 to
// 9999; a moment outside them is refused like a malformed date.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC, negative before
  std::uint32_t nanos = 0;   // into that second, below 1'000'000'000
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// 0001-01-01 00:00:00 and 9999-12-31 23:59:59 UTC: the first and last second the texts can write.
inline constexpr std::int64_t kFirstWritableSecond = -62'135'596'800;
inline constexpr std::int64_t kLastWritableSecond = 253'402'300'799;

// The seconds of a calendar date and time of day in UTC. Nothing when the date does not exist, a
// field is out of its range or the moment lies outside the writable years. A leap second (":60")
// lands on the next second.
std::optional<std::int64_t> utc_seconds(int year, int month, int day, int hour, int minute, int second);

// A reading of the system clock, whose whole range lies within the writable years.
UtcTime utc_time(std::chrono::system_clock::time_point t);

// UTC RFC 3339 with the offset "+00:00" and a fractional part only when the sub-second part is not
// zero; nothing outside the writable years.
std::optional<std::string> format_rfc3339_utc(UtcTime t);
// Accepts "Z" or a numeric offset ±00:00..±23:59, a four-digit year and only dates that exist, and
// only moments whose UTC lies within the writable years; returns nothing for anything else.
std::optional<UtcTime> parse_rfc3339(std::string_view text);
// "%Y-%m-%d %H:%M" in UTC, truncated to the minute: the form listings show. Nothing outside the
// writable years.
std::optional<std::string> format_system_time(std::int64_t seconds);

}  // namespace core
