/*
 * Turns one line of an FTP LIST or MLSx reply into a models::FileEntry. parse_ftp_line trims the
 * line and tries the POSIX, DOS and facts parsers in turn. Each parser fills a Parsed whose name
 * is a view into the line, and the first one that succeeds is converted. Its path is joined onto
 * the base directory and its nine permission flags become an ls-style string. Every parser moves
 * forward through the line with a Scanner or plain indexes and returns nullopt at the first
 * mismatch.
 */
#include "transfer/ftp_listing.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/text.h"
#include "core/time.h"
#include "transfer/mod.h"

// The parsers are written by hand rather than with std::regex: listing lines come from the server,
// and libstdc++'s regex recurses once per character, which a long line turns into a stack overflow.

namespace transfer {
namespace {

// Link is kept separate only so the POSIX parser can cut the target off the name. parse_ftp_line
// reports a link as a non-directory.
enum class Kind { File, Dir, Link };

// name views the line given to the parser and is valid only while that line lives. The flags are
// owner, group and other rwx, all set unless a mode is read, so DOS lines and facts without
// unix.mode show rwxrwxrwx. seconds stays 0, the epoch, when a facts line has no usable modify.
struct Parsed {
  Kind kind = Kind::File;
  std::string_view name;
  std::uint64_t size = 0;
  std::int64_t seconds = 0;  // since the Unix epoch, UTC
  std::array<bool, 9> flags{true, true, true, true, true, true, true, true, true};
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the line with the few scanning steps the forms need.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  std::size_t skip_space() {
    std::size_t from = i;
    while (i < s.size() && is_space(s[i])) ++i;
    return i - from;
  }
  std::string_view take_while(bool (*pred)(char)) {
    std::size_t from = i;
    while (i < s.size() && pred(s[i])) ++i;
    return s.substr(from, i - from);
  }
  // Stops at any whitespace, so a tab also ends a field.
  std::string_view token() {  // up to the next blank
    std::size_t from = i;
    while (i < s.size() && s[i] != ' ' && !is_space(s[i])) ++i;
    return s.substr(from, i - from);
  }
};

// Accepts plain decimal only: no sign, no blanks, and nothing for empty input. The overflow test
// keeps v*10+d within 64 bits, so 18446744073709551615 parses and 18446744073709551616 yields
// nothing.
std::optional<std::uint64_t> to_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Callers allow at most four digits, so the cast to int cannot overflow. Leading zeros count
// toward the length, so "05" has two digits.
std::optional<int> small_number(std::string_view digits, std::size_t min_len, std::size_t max_len) {
  if (digits.size() < min_len || digits.size() > max_len) return std::nullopt;
  auto v = to_u64(digits);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

// "%b": an English month name, abbreviated or full, in any case.
std::optional<int> month_number(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kNames{"january", "february", "march",     "april",
                                                           "may",     "june",     "july",      "august",
                                                           "september", "october", "november", "december"};
  std::string low;
  for (char c : text) low += lower(c);
  for (std::size_t m = 0; m < kNames.size(); ++m) {
    // Three letters match a month's abbreviation, and longer text must be the full name. "MAR" and
    // "March" give 3; "Sept" gives nothing.
    if (low == kNames[m] || (low.size() == 3 && kNames[m].substr(0, 3) == low)) return static_cast<int>(m + 1);
  }
  return std::nullopt;
}

// ^([\-ld])([\-rwxsStT]{9})\s+(\d+)\s+([^ ]+)\s+([^ ]+)\s+(\d+)\s+([^ ]+\s+\d{1,2}\s+(?:\d{1,2}:\d{1,2}|\d{4}))\s+(.+)$
std::optional<Parsed> parse_posix(std::string_view line, int current_year) {
  // A line shorter than 11 characters cannot hold the type, nine mode characters and a blank.
  if (line.size() < 11) return std::nullopt;
  Parsed p;
  switch (line[0]) {
    case 'd': p.kind = Kind::Dir; break;
    case 'l': p.kind = Kind::Link; break;
    case '-': p.kind = Kind::File; break;
    default: return std::nullopt;
  }
  for (std::size_t k = 0; k < 9; ++k) {
    char c = line[1 + k];
    if (std::string_view("-rwxsStT").find(c) == std::string_view::npos) return std::nullopt;
    // 'S' and 'T' are a set-id or sticky bit without execute, so they clear the flag; 's' and 't'
    // set it. drwxr-sr-T gives rwx r-x r--.
    p.flags[k] = !(c == '-' || c == 'S' || c == 'T');
  }
  // Scanning starts right after the mode, and each field must be preceded by at least one blank.
  Scanner sc{line, 10};
  auto field = [&](bool digits_only) -> std::optional<std::string_view> {
    if (sc.skip_space() == 0) return std::nullopt;
    auto t = sc.token();
    if (t.empty() || (digits_only && !to_u64(t))) return std::nullopt;
    return t;
  };
  if (!field(true) || !field(false) || !field(false)) return std::nullopt;  // links, owner, group
  auto size = field(true);
  auto month = field(false);
  auto day = field(true);
  auto when = field(false);
  // After the time come blanks and then the name. The name is the rest of the line, so it may
  // contain spaces.
  if (!size || !month || !day || !when || sc.skip_space() == 0 || sc.at_end()) return std::nullopt;
  p.size = *to_u64(*size);
  auto m = month_number(*month);
  auto d = small_number(*day, 1, 2);
  if (!m || !d) return std::nullopt;
  std::optional<std::int64_t> t;
  // A time of day takes current_year: "Mar  5 14:07" is March 5 of that year at 14:07 UTC. A
  // four-digit year such as "Mar  5  2023" gives midnight. If core::utc_seconds refuses the date,
  // the line is not read as POSIX.
  if (auto colon = when->find(':'); colon != std::string_view::npos) {
    auto hh = small_number(when->substr(0, colon), 1, 2);
    auto mm = small_number(when->substr(colon + 1), 1, 2);
    if (hh && mm) t = core::utc_seconds(current_year, *m, *d, *hh, *mm, 0);
  } else if (auto y = small_number(*when, 4, 4)) {
    t = core::utc_seconds(*y, *m, *d, 0, 0, 0);
  }
  if (!t) return std::nullopt;
  p.seconds = *t;
  p.name = line.substr(sc.i);
  if (p.kind == Kind::Link) {
    // Only the first " -> " counts as the arrow, so "a -> b -> c" names a.
    if (auto arrow = p.name.find(" -> "); arrow != std::string_view::npos) p.name = p.name.substr(0, arrow);
  }
  return p;
}

// ^(\d{2}\-\d{2}\-\d{2}\s+\d{2}:\d{2}\s*[AP]M)\s+(<DIR>)?([\d,]*)\s+(.+)$
std::optional<Parsed> parse_dos(std::string_view line) {
  Scanner sc{line};
  // Each field takes every digit in a row and needs exactly two, so "3-05-24" is rejected.
  auto two = [&]() { return small_number(sc.take_while(is_digit), 2, 2); };
  auto expect = [&](char c) {
    if (sc.at_end() || sc.s[sc.i] != c) return false;
    ++sc.i;
    return true;
  };
  auto mon = two();
  if (!mon || !expect('-')) return std::nullopt;
  auto day = two();
  if (!day || !expect('-')) return std::nullopt;
  auto yy = two();
  if (!yy || sc.skip_space() == 0) return std::nullopt;
  auto hh = two();
  if (!hh || !expect(':')) return std::nullopt;
  auto mm = two();
  if (!mm) return std::nullopt;
  // The blank before AM or PM is optional, so "02:07PM" and "02:07 PM" both pass.
  sc.skip_space();
  if (sc.at_end() || (sc.s[sc.i] != 'A' && sc.s[sc.i] != 'P')) return std::nullopt;
  bool pm = sc.s[sc.i++] == 'P';
  if (!expect('M')) return std::nullopt;
  std::size_t gap = sc.skip_space();
  if (gap == 0 || sc.at_end()) return std::nullopt;

  // %I: 1 to 12; %y: 69-99 are the 1900s, 00-68 the 2000s.
  if (*hh < 1 || *hh > 12) return std::nullopt;
  // 12AM gives hour 0, 12PM gives 12 and 02PM gives 14. yy 99 gives 1999 and 24 gives 2024.
  int hour = (*hh % 12) + (pm ? 12 : 0);
  int year = *yy >= 69 ? 1900 + *yy : 2000 + *yy;
  auto t = core::utc_seconds(year, *mon, *day, hour, *mm, 0);
  if (!t) return std::nullopt;

  Parsed p;
  p.seconds = *t;
  auto size_digits = [](char c) { return is_digit(c) || c == ','; };
  // Size (or "<DIR>" and an optional number), then blanks, then the name; a line whose text after
  // the time has no such field is a file without a size, as long as two blanks stand before it.
  auto try_fields = [&](std::size_t at, bool dir) -> bool {
    Scanner f{line, at};
    std::size_t from = f.i;
    while (!f.at_end() && size_digits(f.s[f.i])) ++f.i;
    std::string_view digits = line.substr(from, f.i - from);
    if (f.skip_space() == 0 || f.at_end()) return false;
    p.kind = dir ? Kind::Dir : Kind::File;
    std::string plain;
    for (char c : digits)
      if (c != ',') plain += c;
    // Digits that overflow, or a run of commas alone, give size 0 instead of rejecting the line.
    p.size = dir ? 0 : to_u64(plain).value_or(0);
    p.name = line.substr(f.i);
    return true;
  };
  // "<DIR>" is tried first, and any digits after it are ignored. Otherwise the digits are a size
  // with commas dropped, so "1,234" becomes 1234. A field with no blanks and name after it fails
  // and leaves the bare-name case below.
  bool ok = (line.substr(sc.i, 5) == "<DIR>" && try_fields(sc.i + 5, true)) || try_fields(sc.i, false);
  if (!ok && gap >= 2) {
    p.kind = Kind::File;
    p.size = 0;
    p.name = line.substr(sc.i);
    ok = true;
  }
  if (!ok) return std::nullopt;
  return p;
}

// type=file;size=12;modify=20240305140700;unix.mode=0644; name
std::optional<Parsed> parse_facts(std::string_view line) {
  Parsed p;
  p.seconds = 0;
  // The name is whatever follows the last ';', with leading blanks dropped; everything before it
  // is split into facts.
  auto last = line.rfind(';');
  if (last == std::string_view::npos) return std::nullopt;  // no facts at all
  std::string_view facts = line.substr(0, last);
  std::string_view name = line.substr(last + 1);
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  bool any_fact = false;
  while (!facts.empty()) {
    auto semi = facts.find(';');
    std::string_view part = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view{} : facts.substr(semi + 1);
    auto eq = part.find('=');
    // A part with no '=' is skipped, but the line needs at least one key=value fact to count.
    if (eq == std::string_view::npos) continue;
    any_fact = true;
    std::string key, value;
    for (char c : part.substr(0, eq)) key += lower(c);
    std::string_view raw = part.substr(eq + 1);
    // Keys and values are compared in lower case, so "Type=DIR" is a directory; size and modify
    // are read from the raw text.
    for (char c : raw) value += lower(c);
    if (key == "type") {
      // cdir and pdir are directories too. An unknown type rejects the whole line.
      if (value == "dir" || value == "cdir" || value == "pdir") p.kind = Kind::Dir;
      else if (value == "file") p.kind = Kind::File;
      else if (value == "link") p.kind = Kind::Link;
      else return std::nullopt;
    } else if (key == "size") {
      // A size that is not plain decimal leaves 0.
      if (auto v = to_u64(raw)) p.size = *v;
    } else if (key == "modify") {
      // %Y%m%d%H%M%S with an optional fraction.
      auto whole = raw.substr(0, raw.find('.'));
      // modify=20240305140700.5 uses 20240305140700, which is 2024-03-05 14:07:00 UTC. Anything
      // other than 14 digits before the fraction, or a date utc_seconds refuses, leaves seconds at
      // 0.
      if (whole.size() == 14 && to_u64(whole)) {
        auto n = [&](std::size_t at, std::size_t len) { return static_cast<int>(*to_u64(whole.substr(at, len))); };
        if (auto t = core::utc_seconds(n(0, 4), n(4, 2), n(6, 2), n(8, 2), n(10, 2), n(12, 2))) p.seconds = *t;
      }
    } else if (key == "unix.mode") {
      // Up to six octal digits are accepted. Bits above the nine rwx bits are read but never used.
      bool octal = !raw.empty() && raw.size() <= 6;
      unsigned mode = 0;
      for (char c : raw) {
        if (c < '0' || c > '7') octal = false;
        mode = mode * 8 + static_cast<unsigned>(c - '0');
      }
      // Flag k takes bit 8-k, so 0644 (binary 110100100) gives rw- r-- r--. A mode with a digit
      // outside 0-7 leaves all flags set.
      if (octal)
        for (std::size_t k = 0; k < 9; ++k) p.flags[k] = (mode >> (8 - k)) & 1u;
    }
  }
  if (!any_fact) return std::nullopt;
  p.name = name;
  return p;
}

}  // namespace

// (true, false, true) gives "r-x".
std::string ftp_permission_string(bool read, bool write, bool execute) {
  return std::string{read ? 'r' : '-', write ? 'w' : '-', execute ? 'x' : '-'};
}

std::optional<models::FileEntry> parse_ftp_line(std::string_view line, std::string_view base_dir, int current_year) {
  // The first form that matches wins, so a line that fits the POSIX form is never read as DOS or
  // facts.
  line = core::trim(line);
  if (line.empty()) return std::nullopt;
  auto parsed = parse_posix(line, current_year);
  if (!parsed) parsed = parse_dos(line);
  if (!parsed) parsed = parse_facts(line);
  if (!parsed || parsed->name == "." || parsed->name == "..") return std::nullopt;

  models::FileEntry e;
  e.name = std::string(parsed->name);
  e.path = join_remote_path(base_dir, e.name);
  e.is_dir = parsed->kind == Kind::Dir;
  e.size = parsed->size;
  e.modified = core::format_system_time(parsed->seconds);  // a writable year: core::utc_seconds checked it
  // The first character is 'd' only for directories; links and files both show '-'.
  std::string perms(1, e.is_dir ? 'd' : '-');
  const auto& f = parsed->flags;
  for (std::size_t k = 0; k < 9; k += 3) perms += ftp_permission_string(f[k], f[k + 1], f[k + 2]);
  e.permissions = std::move(perms);
  return e;
}

bool ftp_facts_name_a_file(std::string_view line) {
  auto parsed = parse_facts(core::trim(line));
  // Only the type fact decides. A facts line with no type fact counts as a file, because Parsed
  // starts as File.
  return parsed && parsed->kind == Kind::File;
}

int current_utc_year() {
  using namespace std::chrono;
  // Flooring to days first makes the year that of the UTC calendar date now.
  year_month_day ymd{floor<days>(system_clock::now())};
  return static_cast<int>(ymd.year());
}

}  // namespace transfer
