// Files dropped on the window arrive as a text/uri-list; only local files may come out of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uri_list.h"

namespace {

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> paths;
  std::size_t refused;
};

TEST(UriList, takes_local_files_only) {
  const std::vector<Case> cases = {
      {"crlf lines and a comment", "# from the file browser\r\nfile:///home/me/a.txt\r\nfile:///tmp/b\r\n", {"/home/me/a.txt", "/tmp/b"}, 0},
      {"bare newlines and no final break", "file:///a\nfile:///b", {"/a", "/b"}, 0},
      {"percent-encoded blanks and UTF-8", "file:///home/me/My%20Docs/%E6%96%87.txt", {"/home/me/My Docs/\xE6\x96\x87.txt"}, 0},
      {"localhost in any case", "file://LocalHost/etc/hosts", {"/etc/hosts"}, 0},
      {"the short form without a host part", "file:/srv/x", {"/srv/x"}, 0},
      {"another machine's file", "file://fileserver/share/x", {}, 1},
      {"a host that only starts like localhost", "file://localhost.evil/x", {}, 1},
      {"web addresses and other schemes", "https://example.org/x\r\nsmb://nas/x\r\ndata:,x", {}, 3},
      {"a NUL hidden in an escape", "file:///tmp/a%00b", {}, 1},
      {"a broken escape", "file:///tmp/a%2", {}, 1},
      {"a query is not a name", "file:///tmp/a?b", {}, 1},
      {"a relative path", "file:relative/x", {}, 1},
      {"blank lines and surrounding blanks", "\r\n  file:///a  \r\n\r\n", {"/a"}, 0},
  };
  for (const auto& c : cases) {
    auto dropped = core::paths_from_uri_list(c.text);
    EXPECT_EQ(dropped.paths, c.paths) << c.name;
    EXPECT_EQ(dropped.refused, c.refused) << c.name;
  }
}

TEST(UriList, an_encoded_separator_stays_part_of_the_path_the_user_dropped) {
  // %2F decodes to "/": the result is still one absolute local path, which is what was dropped.
  auto dropped = core::paths_from_uri_list("file:///tmp/a%2F..%2Fb");
  ASSERT_EQ(dropped.paths.size(), 1u);
  EXPECT_EQ(dropped.paths[0], "/tmp/a/../b");
}

TEST(UriList, bounds_the_number_of_paths_and_the_size_of_the_text) {
  std::string many;
  for (std::size_t i = 0; i < core::kUriListMaxPaths + 3; ++i) many += "file:///f" + std::to_string(i) + "\r\n";
  auto dropped = core::paths_from_uri_list(many);
  EXPECT_EQ(dropped.paths.size(), core::kUriListMaxPaths);
  EXPECT_EQ(dropped.refused, 3u);

  auto huge = core::paths_from_uri_list(std::string(core::kUriListMaxBytes + 1, '#'));
  EXPECT_TRUE(huge.paths.empty());
  EXPECT_EQ(huge.refused, 1u);
}

TEST(UriList, a_path_written_as_a_uri_reads_back_unchanged) {
  for (std::string path : {"/plain", "/with space/and%percent", "/\xE4\xB8\xAD/#hash?q", "/a\r\nb"}) {
    auto dropped = core::paths_from_uri_list(core::file_uri(path));
    ASSERT_EQ(dropped.paths.size(), 1u) << path;
    EXPECT_EQ(dropped.paths[0], path);
  }
}

}  // namespace
