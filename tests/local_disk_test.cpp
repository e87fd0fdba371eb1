// The local-disk commands through the real dispatcher, on real directories.
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <pwd.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/local_disk.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"

using core::Json;
using storage_test::TempDir;
using testing_support::DispatchHarness;
namespace fs = std::filesystem;

namespace {

// Exercises the local-disk commands by name through DispatchHarness, which returns an ok flag and
// a JSON value. It calls storage::local_disk's list_dir and home_dir directly where a reader or
// environment must be injected. Each test gets a temporary directory set as the process home, with
// an empty root directory under it where files are made. ReadFaults, reached through the global
// g_faults, drives faulty_readdir. list_dir takes faulty_readdir in place of the system reader, so
// tests can simulate entries that cannot be read, faults that pass, streams that stay broken, and
// entries removed mid-listing.
class LocalDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Home is redirected before the harness is made, so get_local_home_dir reports a path inside
    // the temporary tree.
    storage_test::use_process_home(tmp_.path());
    root_ = tmp_.path() / "root";
    fs::create_directories(root_);
    h_ = std::make_unique<DispatchHarness>();
  }
  void TearDown() override { h_.reset(); }
  testing_support::Reply call(const std::string& cmd, Json args) { return h_->call(cmd, std::move(args)); }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  // The mode is applied with chmod after writing, so the process umask does not reduce it.
  void touch(const std::string& name, const std::string& content = "", mode_t mode = 0644) {
    storage_test::write_file(root_ / name, content);
    ::chmod((root_ / name).c_str(), mode);
  }

  TempDir tmp_;
  fs::path root_;
  std::unique_ptr<DispatchHarness> h_;
};

// A directory reader over the real directory that fails where a case says. A failure either takes
// the next entry off the stream with it (an entry the system could not read) or leaves the stream
// where it was (a passing fault); from `stuck_from` on, every call fails without moving.
struct ReadFaults {
  std::set<int> losing;     // calls that lose an entry
  std::set<int> passing;    // calls that fail and lose nothing
  int stuck_from = 0;       // 0: never
  std::string vanishing;    // an entry removed just after it is read, before its status is
  std::string dir;
  // Counts every call from 1, failed ones included; losing, passing and stuck_from refer to these
  // numbers.
  int calls = 0;
  // Names consumed by losing calls, so a case can work out which names must still be listed.
  std::set<std::string> lost;
};
// faulty_readdir has the plain reader signature, so its state comes through this global, set
// before each listing and cleared after.
ReadFaults* g_faults = nullptr;

// Stuck and passing failures are checked first and win over a losing call with the same number.
// Every failure returns null with errno set to EIO, which is how a read error differs from the end
// of the stream.
dirent* faulty_readdir(DIR* d) {
  ReadFaults& f = *g_faults;
  const int call = ++f.calls;
  if ((f.stuck_from != 0 && call >= f.stuck_from) || f.passing.count(call)) {
    errno = EIO;
    return nullptr;
  }
  if (f.losing.count(call)) {
    // Lose a real entry, not "." or "..", which are never listed anyway.
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // If only dot entries remain, nothing is recorded as lost, but the call still fails.
      f.lost.insert(name);
      break;
    }
    errno = EIO;
    return nullptr;
  }
  dirent* e = ::readdir(d);
  // The vanishing entry is unlinked after readdir returns it, so list_dir's status call on it then
  // fails.
  if (e && f.vanishing == e->d_name) ::unlink((f.dir + "/" + e->d_name).c_str());
  return e;
}

// Both overloads return names in listing order, so order can be compared without the other fields.
std::vector<std::string> names_of(const std::vector<models::FileEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

std::vector<std::string> names_of(const Json& listing) {
  std::vector<std::string> names;
  for (const auto& e : listing) names.push_back(e["name"].get<std::string>());
  return names;
}

}  // namespace

TEST_F(LocalDiskTest, lists_directories_first_then_by_lower_cased_name_with_every_field) {
  fs::create_directory(root_ / "b");
  fs::create_directory(root_ / "A");
  touch("c.txt", "hello", 0644);
  touch("B.txt", "", 0007);
  touch(".hidden", "x", 0600);
  fs::create_directory_symlink(root_ / "A", root_ / "link-to-A");
  ::chmod((root_ / "b").c_str(), 0755);

  auto reply = call("list_local_dir", Json{{"path", root_.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  // Directories come first, then the rest by lowercased name, so "A" precedes "b" and ".hidden"
  // precedes "B.txt". Hidden files are listed, and the link to a directory sorts among files.
  EXPECT_EQ(names_of(reply.value), (std::vector<std::string>{"A", "b", ".hidden", "B.txt", "c.txt", "link-to-A"}));

  const Json& b = reply.value[1];
  EXPECT_EQ(b.dump().substr(0, 1), "{");
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  // The JSON keys keep this fixed order rather than an alphabetical one.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDir", "size", "modified", "permissions"}));
  EXPECT_EQ(b["path"], path("b"));
  EXPECT_EQ(b["isDir"], true);
  // permissions is the octal mode without leading zeros, so mode 0007 shows as "7".
  EXPECT_EQ(b["permissions"], "755");
  EXPECT_TRUE(std::regex_match(b["modified"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));

  const Json& c = reply.value[4];
  EXPECT_EQ(c["size"], 5);
  EXPECT_EQ(c["permissions"], "644");
  EXPECT_EQ(reply.value[3]["permissions"], "7");
  // A link to a directory is listed as itself.
  const Json& link = reply.value[5];
  EXPECT_EQ(link["isDir"], false);
  // The link is described by its own status; a symlink's size is the length of the target path it
  // stores.
  EXPECT_EQ(link["size"], static_cast<std::uint64_t>((root_ / "A").string().size()));
  EXPECT_EQ(call("is_local_dir", Json{{"path", path("link-to-A")}}).value, false);
  EXPECT_EQ(call("is_local_dir", Json{{"path", path("A")}}).value, true);
  EXPECT_EQ(call("is_local_dir", Json{{"path", path("missing")}}).value, false);

  // With a trailing slash the paths come out the same.
  auto slashed = call("list_local_dir", Json{{"path", root_.string() + "/"}});
  // A trailing slash on the input does not change any entry's path.
  EXPECT_EQ(slashed.value, reply.value);
}

TEST_F(LocalDiskTest, names_that_are_not_utf8_are_shown_with_replacement_characters) {
  const std::string raw = "caf\xE9.txt";
  touch(raw);
  auto reply = call("list_local_dir", Json{{"path", root_.string()}});
  ASSERT_TRUE(reply.ok) << reply.value;
  ASSERT_EQ(reply.value.size(), 1u);
  // The byte that is not valid UTF-8 is replaced by a replacement character in both the name and
  // the path.
  EXPECT_EQ(reply.value[0]["name"], "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(reply.value[0]["path"], root_.string() + "/caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(reply.value[0]["isDir"], false);
}

TEST_F(LocalDiskTest, recursive_delete_never_follows_a_link_to_a_directory_outside) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside / "keep");
  storage_test::write_file(outside / "keep" / "precious", "data");

  fs::create_directories(root_ / "tree" / "sub" / "deeper");
  storage_test::write_file(root_ / "tree" / "sub" / "deeper" / "f", "x");
  storage_test::write_file(root_ / "tree" / "top", "x");
  // A directory link two levels down and a file link both point at data outside the tree that must
  // survive.
  fs::create_directory_symlink(outside, root_ / "tree" / "sub" / "escape");
  fs::create_symlink(outside / "keep" / "precious", root_ / "tree" / "file-link");

  auto reply = call("local_delete", Json{{"path", path("tree")}, {"isDir", true}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, nullptr);
  // symlink_status is used so that a leftover link, even a dangling one, would still count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
  EXPECT_EQ(storage_test::read_file(outside / "keep" / "precious"), "data");

  // A link given itself is removed as a link; its target stays.
  fs::create_directory_symlink(outside, root_ / "direct-link");
  ASSERT_TRUE(call("local_delete", Json{{"path", path("direct-link")}, {"isDir", true}}).ok);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "direct-link")));
  EXPECT_TRUE(fs::exists(outside / "keep" / "precious"));
}

TEST_F(LocalDiskTest, single_operations_report_the_systems_error_text) {
  fs::create_directory(root_ / "dir");
  touch("file");
  struct Case {
    const char* command;
    Json args;
    bool ok;
    Json value;
  };
  // Rows run in order and share state: the first rename moves file away, so the second finds
  // nothing, and n1 from the nested mkdir is later deleted recursively. Errors read as the
  // system's text followed by "(os error N)". mkdir on an existing directory succeeds but fails on
  // a file, and list_local_drives gives an empty array.
  const Case cases[] = {
      {"list_local_dir", Json{{"path", path("missing")}}, false, "No such file or directory (os error 2)"},
      {"list_local_dir", Json{{"path", path("file")}}, false, "Not a directory (os error 20)"},
      {"local_mkdir", Json{{"path", path("dir")}}, true, nullptr},
      {"local_mkdir", Json{{"path", path("file")}}, false, "File exists (os error 17)"},
      {"local_mkdir", Json{{"path", path("n1/n2/n3")}}, true, nullptr},
      {"local_delete", Json{{"path", path("dir")}, {"isDir", false}}, false, "Is a directory (os error 21)"},
      {"local_delete", Json{{"path", path("file")}, {"isDir", true}}, false, "Not a directory (os error 20)"},
      {"local_delete", Json{{"path", path("missing")}, {"isDir", false}}, false,
       "No such file or directory (os error 2)"},
      {"local_rename", Json{{"oldPath", path("file")}, {"newPath", path("renamed")}}, true, nullptr},
      {"local_rename", Json{{"oldPath", path("file")}, {"newPath", path("again")}}, false,
       "No such file or directory (os error 2)"},
      {"local_delete", Json{{"path", path("renamed")}, {"isDir", false}}, true, nullptr},
      {"local_delete", Json{{"path", path("n1")}, {"isDir", true}}, true, nullptr},
      {"list_local_drives", Json::object(), true, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, c.value);
  }
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));
  EXPECT_FALSE(fs::exists(root_ / "n1"));
  EXPECT_FALSE(fs::exists(root_ / "renamed"));
}

TEST_F(LocalDiskTest, home_directory_comes_from_home_else_the_user_database) {
  auto reply = call("get_local_home_dir", Json::object());
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, (tmp_.path() / "home").string());

  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  core::MapEnvironment env;
  // An empty HOME is treated like a missing one; both fall back to the user database entry for the
  // current uid.
  env.values["HOME"] = "";
  EXPECT_EQ(storage::local_disk::home_dir(env), pw->pw_dir);
  env.values.erase("HOME");
  EXPECT_EQ(storage::local_disk::home_dir(env), pw->pw_dir);
}

TEST_F(LocalDiskTest, an_entry_that_cannot_be_read_is_skipped_and_the_listing_goes_on) {
  const std::vector<std::string> all{"a", "b", "c", "d", "e", "f"};
  for (const auto& name : all) touch(name, "x");
  // Each losing call drops exactly one name and the listing goes on. Passing faults, even seven in
  // a row, lose nothing. Only a stream that keeps failing from some call on, whether the fourth or
  // the first, becomes the EIO error.
  struct Case {
    const char* what;
    ReadFaults faults;
    const char* error;  // nullptr: the listing succeeds without the lost entries
  };
  // Calls count from 1; "." and ".." are read somewhere among the eight.
  const Case cases[] = {
      {"one entry lost in the middle", {.losing = {3}}, nullptr},
      {"the first entry lost", {.losing = {1}}, nullptr},
      {"three entries lost one after another", {.losing = {2, 3, 4}}, nullptr},
      {"two entries lost apart", {.losing = {2, 5}}, nullptr},
      {"a passing fault before the end", {.passing = {9}}, nullptr},
      {"seven passing faults in a row", {.passing = {2, 3, 4, 5, 6, 7, 8}}, nullptr},
      {"a stream that cannot get past a fault", {.stuck_from = 4}, "Input/output error (os error 5)"},
      {"a stream that fails from the start", {.stuck_from = 1}, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on a copy, because faulty_readdir updates calls and lost.
    ReadFaults faults = c.faults;
    faults.dir = root_.string();
    g_faults = &faults;
    if (c.error) {
      try {
        storage::local_disk::list_dir(root_.string(), faulty_readdir);
        ADD_FAILURE() << "listed although the directory could not be read to its end";
      } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    auto entries = storage::local_disk::list_dir(root_.string(), faulty_readdir);
    std::vector<std::string> want;
    for (const auto& name : all)
      if (!faults.lost.count(name)) want.push_back(name);
    // Each losing call found a real entry to drop, since six files remain to be read.
    EXPECT_EQ(faults.lost.size(), c.faults.losing.size());
    EXPECT_EQ(names_of(entries), want);
  }
  g_faults = nullptr;
}

TEST_F(LocalDiskTest, an_entry_whose_status_cannot_be_read_is_kept_without_size_time_or_permissions) {
  touch("keep", "12345");
  touch("gone", "12345");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  // Only "gone" vanishes; it is unlinked between readdir and the status call.
  ReadFaults faults{.vanishing = "gone", .dir = root_.string()};
  g_faults = &faults;
  auto entries = storage::local_disk::list_dir(root_.string(), faulty_readdir);
  g_faults = nullptr;
  // The vanished entry is still listed, in name order with the others.
  ASSERT_EQ(names_of(entries), (std::vector<std::string>{"dangling", "gone", "keep"}));
  // Removed between the read and the status: listed bare.
  const auto& gone = entries[1];
  EXPECT_EQ(gone.path, path("gone"));
  EXPECT_FALSE(gone.is_dir);
  EXPECT_EQ(gone.size, 0u);
  EXPECT_EQ(gone.modified, std::nullopt);
  EXPECT_EQ(gone.permissions, std::nullopt);
  // A link to nothing has a status of its own.
  const auto& dangling = entries[0];
  EXPECT_FALSE(dangling.is_dir);
  // The dangling link's own status gives the length of its target path as its size and 777 as its
  // mode.
  EXPECT_EQ(dangling.size, (root_ / "nowhere").string().size());
  EXPECT_EQ(dangling.permissions, "777");
  EXPECT_TRUE(dangling.modified.has_value());
  EXPECT_EQ(entries[2].size, 5u);
  EXPECT_EQ(entries[2].permissions, "644");
}
