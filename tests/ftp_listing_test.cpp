/*
 * Tests parse_ftp_line, which turns one line of an FTP directory listing into an entry with a
 * name, a path, a directory flag, a size, an optional modified time and optional permissions,
 * given the listed directory and a year to use. A table of POSIX, DOS and MLSD-facts lines is
 * checked field by field, then lines that must yield nothing. Two more tests cover a time-of-day
 * line in a later year and a one-megabyte name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/error.h"
#include "transfer/ftp_listing.h"

using transfer::parse_ftp_line;

namespace {

// One expected parse: the input line and every field it should yield; modified and permissions are
// compared as present strings, so each accepted row expects both.
struct Row {
  const char* line;
  const char* name;
  const char* path;
  bool is_dir;
  std::uint64_t size;
  const char* modified;
  const char* permissions;
};

}  // namespace

// Lines as real servers write them (POSIX ls -l from several daemons, DOS from a Windows server,
// MLSD facts), each read in a listing of /home/user during the year 2026.
TEST(FtpListing, reads_the_posix_dos_and_facts_forms) {
  const Row rows[] = {
      {"drwxr-xr-x 2 user group 4096 Mar 5 14:07 docs", "docs", "/home/user/docs", true, 4096, "2026-03-05 14:07",
       "drwxr-xr-x"},
      {"-rw-r--r--    1 1000     1000           10 Jan 02  2019 a.txt", "a.txt", "/home/user/a.txt", false, 10,
       "2019-01-02 00:00", "-rw-r--r--"},
      {"lrwxrwxrwx 1 u g 7 Jan 2 2019 link -> target", "link", "/home/user/link", false, 7, "2019-01-02 00:00",
       "-rwxrwxrwx"},
      // setuid/sticky letters: lower case sets execute, upper case does not.
      {"-rwsr-Sr-T 1 root root 123 dec 31 23:59 set id", "set id", "/home/user/set id", false, 123,
       "2026-12-31 23:59", "-rwxr--r--"},
      {"-rw-r--r-- 1 u g 5 Jan 2 2019   spaced name  ", "spaced name", "/home/user/spaced name", false, 5,
       "2019-01-02 00:00", "-rw-r--r--"},
      {"03-05-24 02:07PM <DIR> Docs", "Docs", "/home/user/Docs", true, 0, "2024-03-05 14:07", "drwxrwxrwx"},
      {"03-05-24  02:07PM       1,234 a.txt", "a.txt", "/home/user/a.txt", false, 1234, "2024-03-05 14:07",
       "-rwxrwxrwx"},
      {"12-31-99 12:00AM 7 old.bin", "old.bin", "/home/user/old.bin", false, 7, "1999-12-31 00:00", "-rwxrwxrwx"},
      {"type=dir;modify=20240305140712.123;unix.mode=0750; sub", "sub", "/home/user/sub", true, 0,
       "2024-03-05 14:07", "drwxr-x---"},
      {"Type=File;Size=42;UNIX.mode=644;unix.uid=1; x;y.txt", "y.txt", "/home/user/y.txt", false, 42,
       "1970-01-01 00:00", "-rw-r--r--"},
      {"type=link;size=3; l", "l", "/home/user/l", false, 3, "1970-01-01 00:00", "-rwxrwxrwx"},
  };
  for (const auto& row : rows) {
    // Labels any failure with its input line, so the failing row can be told apart within the
    // loop.
    SCOPED_TRACE(row.line);
    // Each expected path is the prefix followed directly by the name. The year 2026 fills in POSIX
    // lines that give a time instead of a year, so "Mar 5 14:07" becomes "2026-03-05 14:07".
    auto e = parse_ftp_line(row.line, "/home/user/", 2026);
    // An ASSERT failure returns from the whole test, so a rejected row stops the later rows from
    // being checked.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, row.name);
    EXPECT_EQ(e->path, row.path);
    EXPECT_EQ(e->is_dir, row.is_dir);
    EXPECT_EQ(e->size, row.size);
    // Comparing to an engaged optional fails both when the value differs and when it is absent.
    EXPECT_EQ(e->modified, std::optional<std::string>(row.modified));
    EXPECT_EQ(e->permissions, std::optional<std::string>(row.permissions));
  }
  // Nothing comes back for the heading, the dot entries, an unknown type or an unreadable line.
  const char* rejected[] = {
      "total 12",
      "drwxr-xr-x 2 u g 4096 Mar 5 14:07 .",
      "drwxr-xr-x 2 u g 4096 Mar 5 14:07 ..",
      "type=pdir;modify=20240101000000; ..",
      "type=OS.unix=slink:/x; weird",
      "drwxr-xr-x 2 u g 4096 Smarch 5 14:07 bad-month",
      "-rw-r--r-- 1 u g 4096 Feb 30 2019 no-such-day",
      "02-30-24 02:07PM 1 no-such-day",
      "   ",
      "",
  };
  for (const char* line : rejected) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_ftp_line(line, "/home/user/", 2026).has_value());
  }
}

TEST(FtpListing, a_time_of_day_takes_the_given_year_even_in_the_future) {
  // Dec 31 23:59 under year 2030 stays in 2030: the given year is used as-is. The prefix "/" joins
  // to "/f" with no doubled slash.
  auto e = parse_ftp_line("-rw-r--r-- 1 u g 1 Dec 31 23:59 f", "/", 2030);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->modified, "2030-12-31 23:59");
  EXPECT_EQ(e->path, "/f");
}

TEST(FtpListing, survives_a_very_long_line) {
  // The name is 1 << 20 = 1048576 characters long and must come back whole.
  std::string line = "-rw-r--r-- 1 u g 1 Jan 2 2019 " + std::string(1 << 20, 'n');
  auto e = parse_ftp_line(line, "/", 2026);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name.size(), std::size_t{1} << 20);
  // A line of only semicolons, just as long, must be rejected rather than read as facts.
  EXPECT_FALSE(parse_ftp_line(std::string(1 << 20, ';'), "/", 2026));
}
