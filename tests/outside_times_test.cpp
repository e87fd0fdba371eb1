// Times that come from outside (FTP listing lines, a local file's status, RFC 3339 texts) across
// the whole range their forms can write, and just past it. The dates at the old limits (32-bit
// seconds, unsigned 32-bit seconds, the nanosecond clock's April 2262) must read like any other;
// a moment no text can hold is refused the way a malformed date is, never wrapped.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fcntl.h>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/time.h"
#include "storage/local_disk.h"
#include "storage_test_support.h"
#include "transfer/ftp_listing.h"

namespace fs = std::filesystem;

namespace {

struct Row {
  std::string utc;  // RFC 3339, "YYYY-MM-DDTHH:MM:SSZ"
  std::int64_t seconds;
  std::string listed;  // the listing's "%Y-%m-%d %H:%M"
};

const Row kRows[] = {
    {"0001-01-01T00:00:00Z", -62'135'596'800, "0001-01-01 00:00"},
    {"1969-12-31T23:59:59Z", -1, "1969-12-31 23:59"},
    {"1970-01-01T00:00:00Z", 0, "1970-01-01 00:00"},
    {"2038-01-19T03:14:08Z", 2'147'483'648, "2038-01-19 03:14"},           // past signed 32-bit seconds
    {"2106-02-07T06:28:16Z", 4'294'967'296, "2106-02-07 06:28"},           // past unsigned 32-bit seconds
    {"2262-04-11T23:47:16Z", 9'223'372'036, "2262-04-11 23:47"},           // the last second in nanoseconds
    {"2262-04-12T00:00:00Z", 9'223'372'800, "2262-04-12 00:00"},           // past it
    {"3000-01-01T00:00:00Z", 32'503'680'000, "3000-01-01 00:00"},
    {"9999-12-31T23:59:59Z", 253'402'300'799, "9999-12-31 23:59"},         // the last the forms write
};

// Moments no form can write: the second after 9999-12-31 23:59:59, the one before 0001-01-01, and
// the ends of what a 64-bit file time holds.
const std::int64_t kUnwritable[] = {253'402'300'800, -62'135'596'801, std::numeric_limits<std::int64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min()};

std::string digits_of(const Row& r) {  // "YYYYMMDDHHMMSS", as an MLSD modify fact writes it
  std::string out;
  for (char c : r.utc.substr(0, 19))
    if (c >= '0' && c <= '9') out += c;
  return out;
}

std::string posix_date_of(const Row& r) {  // "Mon DD YYYY", as ls -l writes an old file's date
  static const std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = std::stoi(r.utc.substr(5, 2));
  return std::string(kMonths[month - 1]) + " " + r.utc.substr(8, 2) + " " + r.utc.substr(0, 4);
}

std::optional<std::string> ftp_time(const std::string& line) {
  auto e = transfer::parse_ftp_line(line, "/", 2026);
  if (!e) return std::nullopt;
  EXPECT_TRUE(e->modified.has_value()) << line;
  return e->modified;
}

// A folder on a file system that keeps any 64-bit time (tmpfs); ext4 stops in 2446.
fs::path wide_time_dir() {
  std::string pattern = "/dev/shm/tarnwick-times-XXXXXX";
  if (::access("/dev/shm", W_OK) != 0 || !::mkdtemp(pattern.data())) return {};
  return pattern;
}

bool set_mtime(const fs::path& p, std::int64_t seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  struct stat st {};
  return ::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0 && ::stat(p.c_str(), &st) == 0 &&
         st.st_mtim.tv_sec == seconds;
}

}  // namespace

TEST(OutsideTimes, rfc3339_reads_and_writes_every_year_to_9999_and_refuses_what_lies_past) {
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.utc);
    EXPECT_EQ(core::parse_rfc3339(r.utc), (core::UtcTime{r.seconds, 0}));
    EXPECT_EQ(core::format_rfc3339_utc({r.seconds, 0}), r.utc.substr(0, 19) + "+00:00");
    EXPECT_EQ(core::format_rfc3339_utc({r.seconds, 123'000'000}), r.utc.substr(0, 19) + ".123+00:00");
    EXPECT_EQ(core::format_system_time(r.seconds), r.listed);
  }
  // A fraction on the last second still lies within 9999.
  EXPECT_EQ(core::parse_rfc3339("9999-12-31T23:59:59.999999999Z"), (core::UtcTime{253'402'300'799, 999'999'999}));
  // An offset that carries the moment across a year's end counts; into year 0 or 10000 is refused.
  EXPECT_EQ(core::parse_rfc3339("0000-12-31T23:00:00-01:00"), (core::UtcTime{-62'135'596'800, 0}));
  EXPECT_EQ(core::parse_rfc3339("10000-01-01T00:00:00+01:00"), std::nullopt);
  for (const char* past : {"9999-12-31T23:59:59-00:01", "9999-12-31T23:59:60Z", "0001-01-01T00:00:00+00:01",
                           "0000-12-31T23:59:59Z", "10000-01-01T00:00:00Z"}) {
    SCOPED_TRACE(past);
    EXPECT_EQ(core::parse_rfc3339(past), std::nullopt);
  }
  for (std::int64_t s : kUnwritable) {
    SCOPED_TRACE(s);
    EXPECT_EQ(core::format_rfc3339_utc({s, 0}), std::nullopt);
    EXPECT_EQ(core::format_system_time(s), std::nullopt);
  }
}

TEST(OutsideTimes, ftp_listing_times_read_every_year_to_9999_and_past_that_count_as_malformed) {
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.utc);
    EXPECT_EQ(ftp_time("type=file;size=1;modify=" + digits_of(r) + "; f"), r.listed);
    EXPECT_EQ(ftp_time("type=file;size=1;modify=" + digits_of(r) + ".5; f"), r.listed);
    EXPECT_EQ(ftp_time("-rw-r--r-- 1 u g 1 " + posix_date_of(r) + " f"), r.listed.substr(0, 10) + " 00:00");
  }
  // The fuzz input that found the nanosecond overflow: an MLSD date in the year 6024.
  EXPECT_EQ(ftp_time("type=file;size=42;modify=60240305140715;unix.mode=0]44; y.tg"), "6024-03-05 14:07");
  // A facts time no form can write, like a malformed one, leaves the default time; a POSIX line
  // with such a date, like one with a day that does not exist, is not read at all.
  for (const char* fact : {"100000101000000", "00001231235959", "00000101000000", "20241301000000", "2024"}) {
    SCOPED_TRACE(fact);
    EXPECT_EQ(ftp_time(std::string("type=file;size=1;modify=") + fact + "; f"), "1970-01-01 00:00");
  }
  for (const char* date : {"Jan 01 10000", "Dec 31 0000", "Feb 30 2019"}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(ftp_time(std::string("-rw-r--r-- 1 u g 1 ") + date + " f"), std::nullopt);
  }
}

TEST(OutsideTimes, a_local_file_shows_any_time_its_file_system_keeps_and_none_past_9999) {
  const fs::path dir = wide_time_dir();
  if (dir.empty()) GTEST_SKIP() << "no writable tmpfs at /dev/shm to hold times past 2446";
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{dir};

  std::map<std::string, std::optional<std::string>> want;
  int n = 0;
  for (const auto& r : kRows) {
    std::string name = "row" + std::to_string(n++);
    storage_test::write_file(dir / name, "abc");
    ASSERT_TRUE(set_mtime(dir / name, r.seconds)) << r.utc;
    want[name] = r.listed;
  }
  for (std::int64_t s : kUnwritable) {
    std::string name = "row" + std::to_string(n++);
    storage_test::write_file(dir / name, "abc");
    ASSERT_TRUE(set_mtime(dir / name, s)) << s;
    want[name] = std::nullopt;
  }

  auto entries = storage::local_disk::list_dir(dir.string());
  ASSERT_EQ(entries.size(), want.size());
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(want.count(e.name));
    EXPECT_EQ(e.modified, want[e.name]);
    // The rest of the entry stands whatever its time.
    EXPECT_EQ(e.size, 3u);
    EXPECT_EQ(e.permissions.has_value(), true);
  }
}
