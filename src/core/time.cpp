#include "core/time.h"

#include <cstdio>

namespace core {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

struct Civil {
  int year;
  unsigned month, day;
  int hour, minute, second;
};

// The calendar fields of a second, or nothing outside the writable years. Only day counts go
// through the calendar, so nothing is ever scaled to a finer unit.
std::optional<Civil> civil_of(std::int64_t seconds) {
  using namespace std::chrono;
  if (seconds < kFirstWritableSecond || seconds > kLastWritableSecond) return std::nullopt;
  std::int64_t day_count = seconds / kSecondsPerDay;
  std::int64_t of_day = seconds % kSecondsPerDay;
  if (of_day < 0) {  // before 1970 the second of the day still counts up from midnight
    of_day += kSecondsPerDay;
    --day_count;
  }
  year_month_day ymd{sys_days{days{day_count}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60)};
}

// The seconds of a calendar time without the writable-years check; the date must exist.
std::optional<std::int64_t> civil_seconds(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  // Out here, before the calendar types see them: they hold only small ranges.
  if (year < -32767 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  return day_count * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

bool writable(std::int64_t seconds) { return seconds >= kFirstWritableSecond && seconds <= kLastWritableSecond; }

// Reads exactly `n` ASCII digits at `pos`; no sign, no space, nothing shorter.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<std::int64_t> utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  auto s = civil_seconds(year, month, day, hour, minute, second);
  if (!s || !writable(*s)) return std::nullopt;
  return s;
}

UtcTime utc_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto whole = floor<seconds>(t);
  return UtcTime{static_cast<std::int64_t>(whole.time_since_epoch().count()),
                 static_cast<std::uint32_t>(duration_cast<nanoseconds>(t - whole).count())};
}

std::optional<std::string> format_rfc3339_utc(UtcTime t) {
  auto c = civil_of(t.seconds);
  if (!c || t.nanos >= 1'000'000'000u) return std::nullopt;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", c->year, c->month, c->day, c->hour, c->minute,
                c->second);
  std::string out = buf;
  if (t.nanos != 0) {
    // Shortest of 3, 6 or 9 digits that holds the value exactly.
    char frac[24];
    if (t.nanos % 1'000'000 == 0)
      std::snprintf(frac, sizeof frac, ".%03u", t.nanos / 1'000'000);
    else if (t.nanos % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06u", t.nanos / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
    out += frac;
  }
  return out + "+00:00";
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits_at(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, &mo) || s[7] != '-' ||
      !digits_at(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits_at(s, 11, 2, &h) ||
      s[13] != ':' || !digits_at(s, 14, 2, &mi) || s[16] != ':' || !digits_at(s, 17, 2, &sec))
    return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits_at(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits_at(s, pos + 4, 2, &om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The local date is checked as written; the offset may then carry the moment into the year
  // before or after, which must itself be writable.
  auto local = civil_seconds(y, mo, d, h, mi, sec);
  if (!local) return std::nullopt;
  std::int64_t utc = *local - std::int64_t{offset_minutes} * 60;
  if (!writable(utc)) return std::nullopt;
  return UtcTime{utc, nanos};
}

std::optional<std::string> format_system_time(std::int64_t seconds) {
  auto c = civil_of(seconds);
  if (!c) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", c->year, c->month, c->day, c->hour, c->minute);
  return std::string(buf);
}

}  // namespace core
