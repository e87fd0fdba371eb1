// The SFTP client against OpenSSH's sftp-server over pipes (no network): the wire codec by table,
// the session's multiplexing and time-outs, the driver's directory operations, and uploads and
// downloads with their staged names, replacement with and without posix-rename, cancellation,
// permission errors of an unprivileged server and a server that dies mid-transfer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime.h"
#include "fixtures/sftp_server_fixture.h"
#include "fixtures/sshd_fixture.h"
#include "transfer/manager.h"
#include "transfer/mod.h"
#include "transfer/progress.h"
#include "transfer/sftp.h"
#include "transfer/sftp_protocol.h"
#include "transfer/sftp_session.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sftp = transfer::sftp;
using core::Json;

namespace {

// ---- the wire codec ----------------------------------------------------------------------------

std::vector<std::uint8_t> u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
std::vector<std::uint8_t> str(const std::string& s) {
  auto out = u32(static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<std::uint8_t> byte(std::uint8_t b) { return {b}; }

TEST(SftpCodec, decodes_each_reply_type) {
  // STATUS with message and language.
  auto status = sftp::decode_reply(cat({byte(sftp::kStatus), u32(7), u32(2), str("No such file"), str("en")}));
  EXPECT_EQ(status.id, 7u);
  EXPECT_EQ(std::get<sftp::Status>(status.body).code, 2u);
  EXPECT_EQ(std::get<sftp::Status>(status.body).message, "No such file");
  // HANDLE, DATA, EXTENDED_REPLY.
  EXPECT_EQ(std::get<sftp::Handle>(sftp::decode_reply(cat({byte(sftp::kHandle), u32(1), str("h1")})).body).handle, "h1");
  EXPECT_EQ(std::get<sftp::Data>(sftp::decode_reply(cat({byte(sftp::kData), u32(1), str("abc")})).body).bytes.size(), 3u);
  EXPECT_EQ(std::get<sftp::ExtendedReply>(sftp::decode_reply(cat({byte(sftp::kExtendedReply), u32(1), u32(9)})).body)
                .payload.size(),
            4u);
  // NAME with every attribute, extended pairs included.
  auto attrs = cat({u32(sftp::kAttrSize | sftp::kAttrUidGid | sftp::kAttrPermissions | sftp::kAttrAcModTime |
                        sftp::kAttrExtended),
                    u32(0), u32(5), u32(1000), u32(1000), u32(0100644), u32(10), u32(86399), u32(1), str("x"), str("y")});
  auto names = sftp::decode_reply(cat({byte(sftp::kName), u32(3), u32(1), str("a.txt"), str("-rw-r--r-- a.txt"), attrs}));
  const auto& entry = std::get<sftp::Names>(names.body).entries.at(0);
  EXPECT_EQ(entry.filename, "a.txt");
  EXPECT_EQ(entry.attrs.size, 5u);
  EXPECT_EQ(entry.attrs.permissions, 0100644u);
  EXPECT_EQ(entry.attrs.atime_mtime->second, 86399u);
  // ATTRS with no attribute at all.
  auto empty = sftp::decode_reply(cat({byte(sftp::kAttrs), u32(4), u32(0)}));
  EXPECT_EQ(std::get<sftp::AttrsReply>(empty.body).attrs, sftp::Attributes{});
  // VERSION with extensions.
  auto version = sftp::decode_version(cat({byte(sftp::kVersion), u32(3), str("posix-rename@openssh.com"), str("1")}));
  EXPECT_EQ(version.version, 3u);
  EXPECT_TRUE(version.has_extension("posix-rename@openssh.com", "1"));
  EXPECT_FALSE(version.has_extension("posix-rename@openssh.com", "2"));
}

TEST(SftpCodec, refuses_malformed_replies) {
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"no id", byte(sftp::kStatus)},
      {"status cut short", cat({byte(sftp::kStatus), u32(1), u32(0), str("ok")})},
      {"string past the end", cat({byte(sftp::kHandle), u32(1), u32(100), str("h")})},
      {"trailing bytes", cat({byte(sftp::kHandle), u32(1), str("h"), byte(0)})},
      {"unknown type", cat({byte(42), u32(1)})},
      {"request type as reply", cat({byte(sftp::kOpen), u32(1), str("p")})},
      {"name count past the packet", cat({byte(sftp::kName), u32(1), u32(0x10000000)})},
      {"attrs cut short", cat({byte(sftp::kAttrs), u32(1), u32(sftp::kAttrSize), u32(0)})},
      {"too many extended attributes", cat({byte(sftp::kAttrs), u32(1), u32(sftp::kAttrExtended), u32(100000)})},
  };
  for (const auto& [name, packet] : cases) {
    try {
      sftp::decode_reply(packet);
      ADD_FAILURE() << name << " was accepted";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.outermost(), sftp::kMalformedReply) << name;
    }
  }
}

TEST(SftpCodec, frames_packets_and_bounds_their_length) {
  EXPECT_EQ(sftp::complete_packet_size(u32(5)), 0u);
  EXPECT_EQ(sftp::complete_packet_size(cat({u32(2), byte(1)})), 0u);
  EXPECT_EQ(sftp::complete_packet_size(cat({u32(2), byte(1), byte(2), byte(3)})), 6u);
  EXPECT_THROW(sftp::complete_packet_size(u32(0)), core::Error);
  EXPECT_THROW(sftp::complete_packet_size(u32(sftp::kMaxPacketBytes + 1)), core::Error);
}

TEST(SftpCodec, encodes_requests_byte_for_byte) {
  sftp::Attributes mode;
  mode.permissions = 0644;
  EXPECT_EQ(sftp::encode_open(9, "/a", sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, {}),
            cat({u32(1 + 4 + 6 + 4 + 4), byte(sftp::kOpen), u32(9), str("/a"), u32(0x2a), u32(0)}));
  EXPECT_EQ(sftp::encode_setstat(2, "f", mode),
            cat({u32(1 + 4 + 5 + 8), byte(sftp::kSetstat), u32(2), str("f"), u32(sftp::kAttrPermissions), u32(0644)}));
  EXPECT_EQ(sftp::encode_posix_rename(3, "a", "b"),
            cat({u32(1 + 4 + 28 + 5 + 5), byte(sftp::kExtended), u32(3), str("posix-rename@openssh.com"), str("a"),
                 str("b")}));
  EXPECT_EQ(sftp::encode_read(4, "h", 1ull << 32, 100),
            cat({u32(1 + 4 + 5 + 8 + 4), byte(sftp::kRead), u32(4), str("h"), u32(1), u32(0), u32(100)}));
}

TEST(SftpCodec, each_request_allows_only_its_replies) {
  using sftp::reply_bit;
  EXPECT_TRUE(sftp::expected_replies(sftp::kRead) & reply_bit(sftp::kData));
  EXPECT_FALSE(sftp::expected_replies(sftp::kRead) & reply_bit(sftp::kHandle));
  EXPECT_FALSE(sftp::expected_replies(sftp::kWrite) & reply_bit(sftp::kData));
  EXPECT_TRUE(sftp::expected_replies(sftp::kOpen) & reply_bit(sftp::kHandle));
  EXPECT_TRUE(sftp::expected_replies(sftp::kExtended, sftp::kLimitsExtension) & reply_bit(sftp::kExtendedReply));
  EXPECT_FALSE(sftp::expected_replies(sftp::kExtended, sftp::kPosixRenameExtension) & reply_bit(sftp::kExtendedReply));
}

// ---- shared helpers ----------------------------------------------------------------------------

TEST(RemotePaths, join_and_staged_names) {
  const std::vector<std::tuple<std::string, std::string, std::string>> joins = {
      {"/", "a", "/a"}, {"/home/u/", "a", "/home/u/a"}, {"", "a", "/a"}, {"//", "a", "/a"}, {"dir", "a", "dir/a"}};
  for (const auto& [dir, name, want] : joins) EXPECT_EQ(transfer::join_remote_path(dir, name), want) << dir;

  std::string staged = transfer::staged_remote_path("/home/u/a.txt", "part");
  EXPECT_EQ(staged.rfind("/home/u/.zelvaterm-part-", 0), 0u);
  EXPECT_EQ(staged.size(), std::string("/home/u/.zelvaterm-part-").size() + 36);
  EXPECT_NE(staged, transfer::staged_remote_path("/home/u/a.txt", "part"));
  EXPECT_EQ(transfer::staged_remote_path("/a.txt", "backup").rfind("/.zelvaterm-backup-", 0), 0u);
  EXPECT_EQ(transfer::staged_remote_path("notes.txt", "edit").rfind(".zelvaterm-edit-", 0), 0u);
  for (const char* bad : {"/data/", "/data/.", "/data/..", "", "..", "."}) {
    try {
      transfer::staged_remote_path(bad, "part");
      ADD_FAILURE() << bad << " was accepted";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.outermost(), transfer::kInvalidDestination) << bad;
    }
  }
}

TEST(RemotePaths, times_permissions_and_error_text) {
  EXPECT_EQ(transfer::format_remote_mtime(0), "1970-01-01 00:00");
  EXPECT_EQ(transfer::format_remote_mtime(86399), "1970-01-01 23:59");
  EXPECT_EQ(transfer::format_remote_mtime(0xFFFFFFFFu), "2106-02-07 06:28");
  EXPECT_EQ(transfer::permission_text(0755), "rwxr-xr-x");
  EXPECT_EQ(transfer::permission_text(0104644), "rw-r--r--");
  EXPECT_EQ(transfer::clean_error_text("a\nb\tc\x7f" "d\xc2\x85" "e", 3), "abc");
  EXPECT_EQ(transfer::clean_error_text("h\xc3\xa9llo", 10), "h\xc3\xa9llo");
  EXPECT_EQ(transfer::transfer_speed(500, 0ms), 500000u);
  EXPECT_EQ(transfer::transfer_speed(3000, 2s), 1500u);
}

// ---- against sftp-server -----------------------------------------------------------------------

using fixtures::run;

// The outermost message of what `operation` threw ("" when it did not fail), and the whole chain.
template <class Op>
std::pair<std::string, std::string> failure_of(Op operation) {
  try {
    operation();
  } catch (const core::Error& e) {
    return {e.outermost(), e.joined(": ")};
  } catch (const std::exception& e) {
    return {e.what(), e.what()};
  }
  return {"", ""};
}

std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

void write_file(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class SftpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms(0755));
    remote_ = dir_.path() / "remote";
    local_ = dir_.path() / "local";
    fs::create_directories(remote_);
    fs::create_directories(local_);
  }

  std::shared_ptr<transfer::SftpDriver> connect(fixtures::SftpServerOptions options = {},
                                                sftp::SessionOptions session = {}) {
    if (options.start_dir == "/") options.start_dir = remote_;
    server_ = std::make_unique<fixtures::SftpServerProcess>(options);
    auto transport = server_->transport(runtime_.executor());
    driver_ = run(runtime_, transfer::SftpDriver::over_transport(runtime_, transport, session));
    return driver_;
  }

  // Runs a transfer the way the transfer task does, returning its records and its failure.
  struct Outcome {
    std::vector<Json> records;
    std::string error;  // outermost; empty on success
    std::string chain;
  };
  Outcome transfer_file(bool upload, const fs::path& local, const std::string& remote,
                        std::function<void(const Json&, transfer::CancelFlag&)> watch = {}) {
    auto sink = std::make_shared<fixtures::RecordingChannel>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    if (watch) sink->on_message = [watch, cancel](const Json& m) mutable { watch(m, cancel); };
    bridge::Channel channel(sink);
    Outcome out;
    std::tie(out.error, out.chain) = failure_of([&] {
      if (upload) run(runtime_, driver_->upload(local.string(), remote, cancel, "task-1", channel));
      else run(runtime_, driver_->download(remote, local.string(), cancel, "task-1", channel));
    });
    out.records = sink->messages();
    return out;
  }

  // Small uploads started together, as a dropped batch of files starts them: one of 4 KiB per name
  // 0..files-1 from local_ to remote_. wait() gives what failed, or leaves `done` false if they have
  // not all ended within its time; arrived_whole() checks every file's bytes on the server.
  struct UploadBurst {
    std::size_t files;
    std::shared_ptr<fixtures::RecordingChannel> sink = std::make_shared<fixtures::RecordingChannel>();
    bridge::Channel progress{sink};
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<std::size_t> left;
    std::promise<void> all_done;
    explicit UploadBurst(std::size_t count) : files(count), left(count) {}
  };
  static std::string burst_content(std::size_t i) { return random_bytes(4096, static_cast<unsigned>(i)); }
  void write_burst_files(std::size_t files) {
    for (std::size_t i = 0; i < files; ++i) write_file(local_ / std::to_string(i), burst_content(i));
  }
  void start_burst(UploadBurst& burst) {
    for (std::size_t i = 0; i < burst.files; ++i) {
      const std::string name = std::to_string(i);
      asio::co_spawn(runtime_.executor(),
                     driver_->upload((local_ / name).string(), (remote_ / name).string(), burst.cancel, "task-" + name,
                                     burst.progress),
                     [&burst, name](std::exception_ptr error) {
                       if (error) {
                         std::lock_guard lock(burst.mutex);
                         burst.failures.push_back(name + ": " +
                                                  failure_of([&] { std::rethrow_exception(error); }).second);
                       }
                       if (--burst.left == 0) burst.all_done.set_value();
                     });
    }
  }
  void expect_burst_arrived_whole(UploadBurst& burst) {
    ASSERT_EQ(burst.all_done.get_future().wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(burst.failures.empty()) << burst.failures.front();
    for (std::size_t i = 0; i < burst.files; ++i)
      ASSERT_TRUE(read_file(remote_ / std::to_string(i)) == burst_content(i)) << i;
    EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());
  }

  fixtures::TempDir dir_{"tarnwick-sftp-"};
  fs::path remote_;
  fs::path local_;
  core::Runtime runtime_{2, 2};
  std::unique_ptr<fixtures::SftpServerProcess> server_;
  std::shared_ptr<transfer::SftpDriver> driver_;
};

TEST_F(SftpServerTest, announces_extensions_and_a_shim_can_hide_posix_rename) {
  auto driver = connect();
  EXPECT_TRUE(driver->session().extensions().posix_rename);
  EXPECT_TRUE(driver->session().extensions().fsync);
  EXPECT_GT(driver->session().limits().max_read_length, 0u);
  auto hidden = connect({.user = std::nullopt, .hide_posix_rename = true});
  EXPECT_FALSE(hidden->session().extensions().posix_rename);
  EXPECT_TRUE(hidden->session().extensions().fsync);
}

TEST_F(SftpServerTest, home_dir_and_listing) {
  auto driver = connect();
  EXPECT_EQ(run(runtime_, driver->home_dir()), fs::canonical(remote_).string());

  fs::create_directories(remote_ / "B");
  fs::create_directories(remote_ / "a");
  write_file(remote_ / "b.txt", "12345");
  write_file(remote_ / "A.txt", "");
  fs::create_directory_symlink(remote_ / "a", remote_ / "link");
  auto entries = run(runtime_, driver->list_dir(remote_.string() + "/"));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "A.txt", "b.txt", "link"}));
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_EQ(entries[0].path, fs::canonical(remote_).string() + "/a");
  EXPECT_EQ(entries[3].size, 5u);
  EXPECT_EQ(entries[3].permissions, "rw-r--r--");
  ASSERT_TRUE(entries[3].modified);
  EXPECT_EQ(entries[3].modified->size(), 16u);
  // A link to a directory is listed as itself.
  EXPECT_FALSE(entries[4].is_dir);
  EXPECT_EQ(entries[4].permissions, "rwxrwxrwx");

  EXPECT_TRUE(run(runtime_, driver->list_dir((remote_ / "a").string())).empty());
  auto missing = failure_of([&] { run(runtime_, driver->list_dir((remote_ / "missing").string())); });
  EXPECT_EQ(missing.first, transfer::kReadDirFailed);
  auto nul = failure_of([&] { run(runtime_, driver->list_dir(remote_.string() + std::string("\0/x", 3))); });
  EXPECT_EQ(nul.first.rfind("Remote path contains a NUL byte", 0), 0u) << nul.first;
}

TEST_F(SftpServerTest, a_directory_of_many_batches_lists_every_entry_once) {
  auto driver = connect();
  fs::create_directories(remote_ / "many");
  for (int i = 0; i < 1234; ++i) std::ofstream(remote_ / "many" / ("f" + std::to_string(i))) << i;
  auto entries = run(runtime_, driver->list_dir((remote_ / "many").string()));
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e.name);
  EXPECT_EQ(entries.size(), 1234u);
  EXPECT_EQ(names.size(), 1234u);
  // The same listing serves the recursive delete.
  run(runtime_, driver->remove((remote_ / "many").string(), true));
  EXPECT_FALSE(fs::exists(remote_ / "many"));
}

TEST_F(SftpServerTest, mkdir_rename_chmod_and_delete) {
  auto driver = connect();
  std::string base = remote_.string();
  run(runtime_, driver->mkdir(base + "/new"));
  EXPECT_TRUE(fs::is_directory(remote_ / "new"));
  EXPECT_EQ(failure_of([&] { run(runtime_, driver->mkdir(base + "/no/such/parent")); }).first, transfer::kMkdirFailed);

  write_file(remote_ / "f", "x");
  run(runtime_, driver->rename(base + "/f", base + "/g"));
  EXPECT_TRUE(fs::exists(remote_ / "g"));
  EXPECT_EQ(failure_of([&] { run(runtime_, driver->rename(base + "/f", base + "/h")); }).first, transfer::kRenameFailed);
  // The server refuses a name in use with a bare "Failure": the error says the name is taken, and
  // only then (a missing source is the server's own "No such file").
  struct RenameCase {
    std::string from, to, in_chain;
    bool taken;
  };
  write_file(remote_ / "taken", "keep");
  const RenameCase renames[] = {
      {"/g", "/taken", transfer::name_already_exists(base + "/taken") + ": Failure", true},
      {"/missing", "/other", "No such file", false},
  };
  for (const auto& c : renames) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto [outer, chain] = failure_of([&] { run(runtime_, driver->rename(base + c.from, base + c.to)); });
    EXPECT_EQ(outer, transfer::kRenameFailed);
    EXPECT_NE(chain.find(c.in_chain), std::string::npos) << chain;
    EXPECT_EQ(chain.find("already exists") != std::string::npos, c.taken) << chain;
  }
  EXPECT_EQ(read_file(remote_ / "taken"), "keep");
  EXPECT_TRUE(fs::exists(remote_ / "g"));

  // Special bits stay as they are; only the low nine bits of the request count.
  write_file(remote_ / "suid", "x", 04755);
  run(runtime_, driver->chmod(base + "/suid", 0644));
  EXPECT_EQ(mode_of(remote_ / "suid"), 04644u);
  write_file(remote_ / "plain", "x", 0644);
  run(runtime_, driver->chmod(base + "/plain", 04755));
  EXPECT_EQ(mode_of(remote_ / "plain"), 0755u);
  EXPECT_EQ(failure_of([&] { run(runtime_, driver->chmod(base + "/missing", 0644)); }).first, transfer::kChmodFailed);

  run(runtime_, driver->remove(base + "/g", false));
  EXPECT_FALSE(fs::exists(remote_ / "g"));
  EXPECT_EQ(failure_of([&] { run(runtime_, driver->remove(base + "/g", false)); }).first, transfer::kRemoveFileFailed);
}

TEST_F(SftpServerTest, recursive_delete_removes_links_without_following_them) {
  auto driver = connect();
  fs::create_directories(remote_ / "tree/sub/deeper");
  write_file(remote_ / "tree/sub/deeper/f", "1");
  write_file(remote_ / "tree/top", "2");
  fs::create_directories(remote_ / "outside");
  write_file(remote_ / "outside/keep", "3");
  fs::create_directory_symlink(remote_ / "outside", remote_ / "tree/sub/link");
  run(runtime_, driver->remove((remote_ / "tree").string(), true));
  EXPECT_FALSE(fs::exists(remote_ / "tree"));
  EXPECT_EQ(read_file(remote_ / "outside/keep"), "3");
  EXPECT_EQ(failure_of([&] { run(runtime_, driver->remove((remote_ / "tree").string(), true)); }).first,
            transfer::kRecursiveDeleteFailed);
}

TEST_F(SftpServerTest, round_trips_empty_and_large_files_with_their_records) {
  auto driver = connect();
  for (std::size_t size : {std::size_t(0), std::size_t(1024 * 1024 + 1)}) {
    SCOPED_TRACE(size);
    std::string content = random_bytes(size);
    write_file(local_ / "source", content);
    auto up = transfer_file(true, local_ / "source", (remote_ / "copy").string());
    ASSERT_EQ(up.error, "") << up.chain;
    EXPECT_EQ(read_file(remote_ / "copy"), content);
    auto down = transfer_file(false, local_ / "back", (remote_ / "copy").string());
    ASSERT_EQ(down.error, "") << down.chain;
    EXPECT_EQ(read_file(local_ / "back"), content);
    for (const auto* outcome : {&up, &down}) {
      const auto& r = outcome->records;
      ASSERT_GE(r.size(), 2u);
      EXPECT_EQ(r.front(), (Json{{"taskId", "task-1"}, {"bytesTransferred", 0}, {"totalBytes", size},
                                 {"speedBytesPerSec", 0}, {"status", "running"}, {"error", nullptr}}));
      EXPECT_EQ(r.back()["status"], "completed");
      EXPECT_EQ(r.back()["bytesTransferred"], size);
      EXPECT_EQ(r.back()["totalBytes"], size);
      for (std::size_t i = 0; i + 1 < r.size(); ++i) EXPECT_EQ(r[i]["status"], "running");
    }
    EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());
    EXPECT_TRUE(fixtures::staged_leftovers(local_).empty());
  }
  // A downloaded file is made like any new file: 0666 less the user's umask.
  struct Case {
    mode_t umask;
    unsigned mode;
  };
  for (const Case& c : {Case{022, 0644u}, Case{002, 0664u}, Case{077, 0600u}}) {
    SCOPED_TRACE(c.umask);
    const fs::path target = local_ / ("umask" + std::to_string(c.umask));
    mode_t old = ::umask(c.umask);
    auto down = transfer_file(false, target, (remote_ / "copy").string());
    ::umask(old);
    ASSERT_EQ(down.error, "") << down.chain;
    EXPECT_EQ(mode_of(target), c.mode);
  }
}

TEST_F(SftpServerTest, replacing_keeps_the_mode_with_and_without_posix_rename) {
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "without posix-rename" : "with posix-rename");
    auto driver = connect({.user = std::nullopt, .hide_posix_rename = hide});
    write_file(remote_ / "secret", "old content", 0600);
    write_file(local_ / "new", "new content");
    auto up = transfer_file(true, local_ / "new", (remote_ / "secret").string());
    ASSERT_EQ(up.error, "") << up.chain;
    EXPECT_EQ(read_file(remote_ / "secret"), "new content");
    EXPECT_EQ(mode_of(remote_ / "secret"), 0600u);
    EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());

    // Onto a directory: refused, the staged file removed, the directory untouched.
    fs::create_directories(remote_ / "dir");
    write_file(remote_ / "dir/inside", "i");
    auto onto_dir = transfer_file(true, local_ / "new", (remote_ / "dir").string());
    EXPECT_EQ(onto_dir.error, "Failed to finalize uploaded file");
    if (hide) {
      EXPECT_NE(onto_dir.chain.find("Upload destination is a directory"), std::string::npos) << onto_dir.chain;
    }
    EXPECT_EQ(onto_dir.records.back()["status"], "running");
    EXPECT_EQ(read_file(remote_ / "dir/inside"), "i");
    EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());
    fs::remove_all(remote_ / "dir");
  }
}

// Shows each request the client sends to `watch` before it goes out, and can hold back the
// server's replies: while held (hold() until release()), a reply waits. A client that waits for a
// reply before sending the request that releases them waits in vain, until the hold gives up after
// a few seconds and says so.
class WatchedTransport final : public sftp::Transport {
 public:
  using Watch = std::function<void(WatchedTransport&, std::span<const std::uint8_t> packet)>;
  WatchedTransport(std::shared_ptr<sftp::Transport> inner, Watch watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  asio::awaitable<std::vector<std::uint8_t>> read() override {
    auto bytes = co_await inner_->read();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (holding_) {
      if (std::chrono::steady_clock::now() > give_up) {
        gave_up_ = true;
        break;
      }
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return bytes;
  }

  asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
    {
      std::lock_guard lock(mutex_);
      sent_.insert(sent_.end(), bytes.begin(), bytes.end());
      while (std::size_t size = sftp::complete_packet_size(sent_)) {
        watch_(*this, std::span<const std::uint8_t>(sent_.data(), size));
        sent_.erase(sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(size));
      }
    }
    co_await inner_->write(std::move(bytes));
  }

  void close() override { inner_->close(); }

  void hold() { holding_ = true; }
  void release() { holding_ = false; }
  bool gave_up() const { return gave_up_; }

  static std::uint8_t type_of(std::span<const std::uint8_t> packet) { return packet[4]; }
  // The offset a READ or WRITE asks for.
  static std::uint64_t offset_of(std::span<const std::uint8_t> packet) {
    auto be = [&](std::size_t at, int bytes) {
      std::uint64_t v = 0;
      for (int i = 0; i < bytes; ++i) v = (v << 8) | packet[at + static_cast<std::size_t>(i)];
      return v;
    };
    std::size_t handle_length = be(9, 4);
    return be(13 + handle_length, 8);
  }

 private:
  std::shared_ptr<sftp::Transport> inner_;
  Watch watch_;
  std::mutex mutex_;
  std::vector<std::uint8_t> sent_;
  std::atomic<bool> holding_{false};
  std::atomic<bool> gave_up_{false};
};

TEST_F(SftpServerTest, a_replaced_file_is_closed_without_waiting_for_its_writes) {
  // Its mode, sync and close follow the last write at once, so that a small file costs one turn
  // for the data and the end together.
  // Replies are held from the first WRITE until the CLOSE has been sent.
  server_ = std::make_unique<fixtures::SftpServerProcess>(fixtures::SftpServerOptions{.start_dir = remote_});
  auto gate = std::make_shared<WatchedTransport>(server_->transport(runtime_.executor()),
                                                 [](WatchedTransport& t, std::span<const std::uint8_t> packet) {
                                                   auto type = WatchedTransport::type_of(packet);
                                                   if (type == sftp::kWrite) t.hold();
                                                   if (type == sftp::kClose) t.release();
                                                 });
  driver_ = run(runtime_, transfer::SftpDriver::over_transport(runtime_, gate));
  for (std::size_t size : {std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string content(size, 'x');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
    write_file(remote_ / "secret", "old content", 0600);
    write_file(local_ / "new", content);
    gate->release();
    auto up = transfer_file(true, local_ / "new", (remote_ / "secret").string());
    ASSERT_EQ(up.error, "") << up.chain;
    EXPECT_FALSE(gate->gave_up());
    EXPECT_TRUE(read_file(remote_ / "secret") == content);
    EXPECT_EQ(mode_of(remote_ / "secret"), 0600u);
    EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());
  }
}

TEST_F(SftpServerTest, a_download_asks_for_its_end_with_its_data) {
  // The READ at the size the server told goes out with the READs of the data, so a small file
  // costs one turn for its data and its end: replies are held from the first READ until that one
  // has been sent.
  std::atomic<std::uint64_t> size{0};
  server_ = std::make_unique<fixtures::SftpServerProcess>(fixtures::SftpServerOptions{.start_dir = remote_});
  auto gate = std::make_shared<WatchedTransport>(server_->transport(runtime_.executor()),
                                                 [&size](WatchedTransport& t, std::span<const std::uint8_t> packet) {
                                                   if (WatchedTransport::type_of(packet) != sftp::kRead) return;
                                                   if (WatchedTransport::offset_of(packet) < size) t.hold();
                                                   else t.release();
                                                 });
  driver_ = run(runtime_, transfer::SftpDriver::over_transport(runtime_, gate));
  for (std::size_t n : {std::size_t{1}, std::size_t{4096}, std::size_t{65536}, std::size_t{1} << 20}) {
    SCOPED_TRACE(n);
    size = n;
    std::string content = random_bytes(n, static_cast<unsigned>(n));
    write_file(remote_ / "source", content);
    auto down = transfer_file(false, local_ / "copy", (remote_ / "source").string());
    ASSERT_EQ(down.error, "") << down.chain;
    EXPECT_FALSE(gate->gave_up());
    EXPECT_TRUE(read_file(local_ / "copy") == content);
    EXPECT_TRUE(fixtures::staged_leftovers(local_).empty());
  }
}

TEST_F(SftpServerTest, a_file_that_changes_size_during_its_transfer_leaves_the_destination_alone) {
  // The source is rewritten in place after its size was taken and before it is read: a download's
  // once its first READ is on the way (the server told the size at the STAT), an upload's once its
  // OPEN is (the size taken when the local file was opened, the first read after the handle).
  // Either way it is read to its end, and a count other than the size taken fails the transfer.
  struct Case {
    const char* name;
    std::size_t told;      // its size when the transfer takes it
    std::size_t changed;   // its size from its first read on
  };
  const Case cases[] = {
      {"unchanged", 4096, 4096},
      {"grown within the first read", 4096, 5000},
      {"grown within a small file's first read", 1000, 3000},
      {"grown past many reads", 4096, 4096 + 200000},
      {"shrunk", 4096, 1000},
      {"shrunk from many reads", 300000, 1000},
      {"emptied", 300000, 0},
      {"grown from empty", 0, 70000},
  };
  fs::path source;
  std::atomic<std::uint8_t> change_at{0};
  std::atomic<std::size_t> change_to{0};
  std::atomic<bool> changed{false};
  server_ = std::make_unique<fixtures::SftpServerProcess>(fixtures::SftpServerOptions{.start_dir = remote_});
  auto watched = std::make_shared<WatchedTransport>(
      server_->transport(runtime_.executor()), [&](WatchedTransport&, std::span<const std::uint8_t> packet) {
        if (WatchedTransport::type_of(packet) != change_at || changed.exchange(true)) return;
        write_file(source, random_bytes(change_to, 3));
      });
  driver_ = run(runtime_, transfer::SftpDriver::over_transport(runtime_, watched));
  for (const bool upload : {false, true}) {
    source = upload ? local_ / "source" : remote_ / "source";
    const fs::path destination = upload ? remote_ / "copy" : local_ / "copy";
    change_at = upload ? sftp::kOpen : sftp::kRead;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(upload ? "upload " : "download ") + c.name);
      write_file(source, random_bytes(c.told, 3));
      write_file(destination, "the old copy");
      change_to = c.changed;
      changed = false;
      auto outcome = upload ? transfer_file(true, source, destination.string())
                            : transfer_file(false, destination, source.string());
      EXPECT_TRUE(changed);
      const bool whole = c.changed == c.told;
      EXPECT_EQ(outcome.error, whole ? "" : std::string(upload ? "Incomplete upload: " : "Incomplete download: ") +
                                                std::to_string(c.changed) + "/" + std::to_string(c.told) + " bytes")
          << outcome.chain;
      EXPECT_EQ(read_file(destination), whole ? random_bytes(c.changed, 3) : "the old copy");
      EXPECT_TRUE(fixtures::staged_leftovers(upload ? remote_ : local_).empty());
    }
  }
}

TEST_F(SftpServerTest, cancelling_leaves_no_staged_file) {
  auto driver = connect();
  write_file(local_ / "big", random_bytes(8 * 1024 * 1024));
  write_file(remote_ / "big", random_bytes(8 * 1024 * 1024, 9));
  write_file(local_ / "existing", "keep me");
  auto cancel_on_first = [](const Json&, transfer::CancelFlag& cancel) { cancel->store(true); };

  auto up = transfer_file(true, local_ / "big", (remote_ / "up").string(), cancel_on_first);
  EXPECT_EQ(up.error, transfer::kTransferCancelled);
  EXPECT_FALSE(fs::exists(remote_ / "up"));
  EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());

  auto down = transfer_file(false, local_ / "existing", (remote_ / "big").string(), cancel_on_first);
  EXPECT_EQ(down.error, transfer::kTransferCancelled);
  EXPECT_EQ(read_file(local_ / "existing"), "keep me");
  EXPECT_TRUE(fixtures::staged_leftovers(local_).empty());

  // Cancelled after some data moved: requests in flight are drained, then everything is removed.
  std::atomic<int> seen{0};
  auto cancel_later = [&](const Json&, transfer::CancelFlag& cancel) {
    if (++seen == 2) cancel->store(true);
  };
  driver->set_tuning({.window = 1, .request_bytes = 1024, .write_bytes = 1024});
  auto later = transfer_file(false, local_ / "existing", (remote_ / "big").string(), cancel_later);
  EXPECT_EQ(later.error, transfer::kTransferCancelled);
  EXPECT_TRUE(fixtures::staged_leftovers(local_).empty());
  seen = 0;
  auto later_up = transfer_file(true, local_ / "big", (remote_ / "up").string(), cancel_later);
  EXPECT_EQ(later_up.error, transfer::kTransferCancelled);
  EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());
  EXPECT_FALSE(fs::exists(remote_ / "up"));
}

// Counts the requests sent whose replies have not been read yet, WRITEs alone and all of them, and
// the most at once. Once armed, it holds the first reply that comes while a WRITE is open until the client has sent
// nothing for a while: the first burst of writes is then all out before any reply can let the
// client send more, however slowly it runs.
class CountedWrites final : public sftp::Transport {
 public:
  explicit CountedWrites(std::shared_ptr<sftp::Transport> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::vector<std::uint8_t>> read() override {
    auto bytes = co_await inner_->read();
    if (armed_ && writes_open()) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (std::chrono::steady_clock::now() - last_sent_.load() < 300ms) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      armed_ = false;
    }
    std::lock_guard lock(mutex_);
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    while (std::size_t size = sftp::complete_packet_size(received_)) {
      open_.erase(id_of(received_));
      requests_open_.erase(id_of(received_));
      received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(size));
    }
    co_return bytes;
  }

  asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
    {
      std::lock_guard lock(mutex_);
      last_sent_ = std::chrono::steady_clock::now();
      sent_.insert(sent_.end(), bytes.begin(), bytes.end());
      while (std::size_t size = sftp::complete_packet_size(sent_)) {
        if (sent_[4] == sftp::kWrite) open_.insert(id_of(sent_));
        requests_open_.insert(id_of(sent_));
        ++requests_sent_;
        most_ = std::max(most_, open_.size());
        most_requests_ = std::max(most_requests_, requests_open_.size());
        sent_.erase(sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(size));
      }
    }
    co_await inner_->write(std::move(bytes));
  }

  void close() override { inner_->close(); }

  void arm() { armed_ = true; }

  // The most WRITEs in flight at once since the last call.
  std::size_t take_most() {
    std::lock_guard lock(mutex_);
    return std::exchange(most_, 0);
  }
  // Packets sent so far.
  std::size_t requests_sent() {
    std::lock_guard lock(mutex_);
    return requests_sent_;
  }
  // The most requests of any type in flight at once so far.
  std::size_t most_requests() {
    std::lock_guard lock(mutex_);
    return most_requests_;
  }

 private:
  bool writes_open() {
    std::lock_guard lock(mutex_);
    return !open_.empty();
  }
  static std::uint32_t id_of(const std::vector<std::uint8_t>& packet) {
    return std::uint32_t{packet[5]} << 24 | std::uint32_t{packet[6]} << 16 | std::uint32_t{packet[7]} << 8 | packet[8];
  }
  std::shared_ptr<sftp::Transport> inner_;
  std::mutex mutex_;
  std::vector<std::uint8_t> sent_, received_;
  std::set<std::uint32_t> open_, requests_open_;
  std::size_t most_ = 0, most_requests_ = 0, requests_sent_ = 0;
  std::atomic<bool> armed_{false};
  std::atomic<std::chrono::steady_clock::time_point> last_sent_{};
};

TEST_F(SftpServerTest, a_connections_first_large_upload_keeps_fewer_writes_in_flight) {
  // Writes are as large as the server says it takes (up to our own cap), so the same bytes in
  // flight make fewer requests. Until one upload larger than the first amount in flight has
  // completed, that amount holds; uploads after it get the full amount. What arrives is the same
  // either way.
  server_ = std::make_unique<fixtures::SftpServerProcess>(fixtures::SftpServerOptions{.start_dir = remote_});
  auto counted = std::make_shared<CountedWrites>(server_->transport(runtime_.executor()));
  driver_ = run(runtime_, transfer::SftpDriver::over_transport(runtime_, counted));
  const std::uint64_t server_limit = driver_->session().limits().max_write_length;
  ASSERT_GT(server_limit, transfer::kTransferRequestBytes);
  const std::size_t request = std::min<std::uint64_t>(server_limit, transfer::kUploadRequestBytes);
  const std::size_t first = transfer::kFirstUploadBytesInFlight / request;
  const std::size_t full = transfer::kUploadBytesInFlight / request;
  ASSERT_LT(first, full);
  struct Step {
    const char* name;
    std::size_t bytes;
    bool cancel;
    std::size_t most_in_flight;
  };
  const Step steps[] = {
      {"a small upload", 3 * request, false, 3},
      {"a large upload, cancelled", 4 * full * request, true, first},
      {"the first large upload to complete", 4 * full * request, false, first},
      {"the next upload", 4 * full * request, false, full},
  };
  auto cancel_on_first = [](const Json&, transfer::CancelFlag& cancel) { cancel->store(true); };
  unsigned seed = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string content = random_bytes(step.bytes, ++seed);
    write_file(local_ / "source", content);
    fs::remove(remote_ / "copy");
    counted->arm();
    auto up = transfer_file(true, local_ / "source", (remote_ / "copy").string(),
                            step.cancel ? std::function<void(const Json&, transfer::CancelFlag&)>(cancel_on_first)
                                        : nullptr);
    EXPECT_EQ(counted->take_most(), step.most_in_flight);
    if (step.cancel) {
      EXPECT_EQ(up.error, transfer::kTransferCancelled);
      EXPECT_FALSE(fs::exists(remote_ / "copy"));
    } else {
      ASSERT_EQ(up.error, "") << up.chain;
      EXPECT_TRUE(read_file(remote_ / "copy") == content);
    }
    EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());
  }
}

TEST_F(SftpServerTest, uploads_started_at_once_keep_at_most_the_limit_of_requests_out) {
  // A thousand small uploads started together, as a dropped batch starts them, while the server is
  // stopped: the session sends what fits under its limit and holds the rest, in order, until
  // replies come back. Sent all at once, the server's input would pile up faster than it works
  // through it. Every file arrives whole.
  server_ = std::make_unique<fixtures::SftpServerProcess>(fixtures::SftpServerOptions{.start_dir = remote_});
  auto counted = std::make_shared<CountedWrites>(server_->transport(runtime_.executor()));
  driver_ = run(runtime_, transfer::SftpDriver::over_transport(runtime_, counted));
  UploadBurst burst(1000);
  write_burst_files(burst.files);
  server_->stop();
  start_burst(burst);
  ASSERT_TRUE(fixtures::eventually([&] { return counted->most_requests() >= sftp::kMaxRequestsSent; }));
  std::this_thread::sleep_for(200ms);  // room for more to go out, were any let through
  server_->resume();
  expect_burst_arrived_whole(burst);
  EXPECT_EQ(counted->most_requests(), sftp::kMaxRequestsSent);
}

// Hands the server's replies to the session one at a time, each after a turn of the executor, as
// a busy link delivers them when the server answers one by one; counts the writes the session
// makes and the requests they carry.
class OneReplyPerRead final : public sftp::Transport {
 public:
  explicit OneReplyPerRead(std::shared_ptr<sftp::Transport> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::vector<std::uint8_t>> read() override {
    std::size_t size = 0;
    while ((size = sftp::complete_packet_size(received_)) == 0) {
      auto bytes = co_await inner_->read();
      if (bytes.empty()) co_return bytes;
      received_.insert(received_.end(), bytes.begin(), bytes.end());
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::vector<std::uint8_t> one(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(size));
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(size));
    co_return one;
  }

  asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
    {
      std::lock_guard lock(mutex_);
      ++writes_;
      sent_.insert(sent_.end(), bytes.begin(), bytes.end());
      while (std::size_t size = sftp::complete_packet_size(sent_)) {
        ++requests_;
        sent_.erase(sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(size));
      }
    }
    co_await inner_->write(std::move(bytes));
  }

  void close() override { inner_->close(); }

  std::pair<std::size_t, std::size_t> writes_and_requests() {
    std::lock_guard lock(mutex_);
    return {writes_, requests_};
  }

 private:
  std::shared_ptr<sftp::Transport> inner_;
  std::vector<std::uint8_t> received_;  // read() is called by one coroutine at a time
  std::mutex mutex_;
  std::vector<std::uint8_t> sent_;
  std::size_t writes_ = 0, requests_ = 0;
};

TEST_F(SftpServerTest, requests_held_behind_the_limit_go_out_in_batches_when_replies_come_one_by_one) {
  // A thousand small uploads at once keep the session at its limit while replies come back one at
  // a time. Were each reply to let one held request out, every request would go in a write (and,
  // over SSH, a packet) of its own and the server would read and answer them one by one: the
  // exchange stays in that lock-step, several times slower. Every file arrives whole either way.
  server_ = std::make_unique<fixtures::SftpServerProcess>(fixtures::SftpServerOptions{.start_dir = remote_});
  auto counted = std::make_shared<OneReplyPerRead>(server_->transport(runtime_.executor()));
  driver_ = run(runtime_, transfer::SftpDriver::over_transport(runtime_, counted));
  UploadBurst burst(1000);
  write_burst_files(burst.files);
  const auto [writes_before, requests_before] = counted->writes_and_requests();
  start_burst(burst);
  expect_burst_arrived_whole(burst);
  const auto [writes_after, requests_after] = counted->writes_and_requests();
  const std::size_t writes = writes_after - writes_before, requests = requests_after - requests_before;
  // About seven requests a file; one reply letting one request out gives about one a write.
  EXPECT_GE(requests, 6 * burst.files);
  EXPECT_GE(requests, 8 * writes) << requests << " requests in " << writes << " writes";
}

TEST_F(SftpServerTest, a_held_request_times_out_unsent_and_the_session_goes_on) {
  // One request out at most: the second waits in the session, times out there like the first, and
  // never reaches the server. The first, given up, no longer counts as out: the next request goes
  // out at once, and the first's late reply is dropped.
  server_ = std::make_unique<fixtures::SftpServerProcess>(fixtures::SftpServerOptions{.start_dir = remote_});
  auto counted = std::make_shared<CountedWrites>(server_->transport(runtime_.executor()));
  auto session = run(runtime_, sftp::Session::start(runtime_.executor(), counted, sftp::SessionOptions{300ms, 1}));
  const std::size_t sent_at_start = counted->requests_sent();
  server_->stop();
  auto encode = [](std::uint32_t id) { return sftp::encode_path(sftp::kRealpath, id, "."); };
  // Both queued in one turn of the session's strand, where its deadline sweep runs: a sweep between
  // them (the test thread preempted) would give up the first alone and rightly send the second,
  // whose time is not yet up.
  sftp::Session::Ticket first, second;
  std::promise<void> queued;
  asio::post(session->executor(), [&] {
    first = session->send(sftp::kRealpath, encode);
    second = session->send(sftp::kRealpath, encode);
    queued.set_value();
  });
  queued.get_future().get();
  for (auto* ticket : {&first, &second}) {
    auto outcome = failure_of([&] { run(runtime_, session->wait(std::move(*ticket))); });
    EXPECT_EQ(outcome.first, sftp::kRequestTimedOut);
  }
  server_->resume();
  auto names = run(runtime_, session->realpath("."));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].filename, fs::canonical(remote_).string());
  EXPECT_TRUE(session->is_open());
  EXPECT_EQ(counted->requests_sent() - sent_at_start, 2u);  // the first and the last
}

TEST_F(SftpServerTest, failures_before_the_copy_say_which_step) {
  auto driver = connect();
  auto no_local = transfer_file(true, local_ / "missing", (remote_ / "x").string());
  EXPECT_EQ(no_local.error, "Failed to read local file metadata");
  EXPECT_TRUE(no_local.records.empty());
  auto no_remote = transfer_file(false, local_ / "x", (remote_ / "missing").string());
  EXPECT_EQ(no_remote.error, "Failed to stat remote file");
  auto bad_name = transfer_file(true, local_ / "missing", (remote_ / "x").string() + "/");
  EXPECT_EQ(bad_name.error, "Failed to read local file metadata");
  // What is not a regular file is refused once opened; a FIFO at once, not when something writes
  // to it.
  ASSERT_EQ(::mkfifo((local_ / "fifo").c_str(), 0600), 0);
  auto fifo = transfer_file(true, local_ / "fifo", (remote_ / "x").string());
  EXPECT_EQ(fifo.chain, "Failed to open local file: Not a regular file");
  EXPECT_TRUE(fifo.records.empty());
  EXPECT_EQ(transfer_file(true, local_, (remote_ / "x").string()).chain, "Failed to open local file: Not a regular file");
  write_file(local_ / "src", "abc");
  auto bad_destination = transfer_file(true, local_ / "src", remote_.string() + "/");
  EXPECT_EQ(bad_destination.error, transfer::kInvalidDestination);
  auto nul = transfer_file(true, local_ / "src", remote_.string() + std::string("/a\0b", 4));
  EXPECT_EQ(nul.error.rfind("Remote path contains a NUL byte", 0), 0u) << nul.error;
  // Into a directory the server cannot create in (missing parent).
  auto no_parent = transfer_file(true, local_ / "src", (remote_ / "none/x").string());
  EXPECT_EQ(no_parent.error, "Failed to create staged remote file");
}

TEST_F(SftpServerTest, an_unprivileged_server_reports_permission_errors) {
  fs::create_directories(remote_ / "locked");
  fs::permissions(remote_ / "locked", fs::perms(0700));
  fs::create_directories(remote_ / "readonly/sub");
  write_file(remote_ / "readonly/file", "root's", 0644);
  fs::permissions(remote_ / "readonly", fs::perms(0755));
  auto driver = connect({.user = std::string("nobody")});
  std::string base = remote_.string();
  EXPECT_EQ(failure_of([&] { run(runtime_, driver->list_dir(base + "/locked")); }).first, transfer::kReadDirFailed);
  auto mk = failure_of([&] { run(runtime_, driver->mkdir(base + "/readonly/new")); });
  EXPECT_EQ(mk.first, transfer::kMkdirFailed);
  EXPECT_NE(mk.second.find("Permission denied"), std::string::npos) << mk.second;
  EXPECT_EQ(failure_of([&] { run(runtime_, driver->remove(base + "/readonly/file", false)); }).first,
            transfer::kRemoveFileFailed);
  EXPECT_EQ(failure_of([&] { run(runtime_, driver->remove(base + "/readonly", true)); }).first,
            transfer::kRecursiveDeleteFailed);
  EXPECT_EQ(read_file(remote_ / "readonly/file"), "root's");
  EXPECT_EQ(failure_of([&] { run(runtime_, driver->chmod(base + "/readonly/file", 0777)); }).first,
            transfer::kChmodFailed);
  write_file(local_ / "src", "abc");
  auto up = transfer_file(true, local_ / "src", base + "/readonly/file");
  EXPECT_EQ(up.error, "Failed to create staged remote file");
  EXPECT_EQ(read_file(remote_ / "readonly/file"), "root's");
  // The server can stat a file it may not read: the download names the open that failed.
  write_file(remote_ / "secret", "root only", 0600);
  auto down = transfer_file(false, local_ / "secret", base + "/secret");
  EXPECT_EQ(down.error, "Failed to open remote file");
  EXPECT_NE(down.chain.find("Permission denied"), std::string::npos) << down.chain;
  EXPECT_FALSE(fs::exists(local_ / "secret"));
  EXPECT_TRUE(fixtures::staged_leftovers(local_).empty());
}

TEST_F(SftpServerTest, a_request_times_out_alone_and_a_late_reply_is_dropped) {
  auto driver = connect({}, sftp::SessionOptions{300ms});
  server_->stop();
  auto slow = failure_of([&] { run(runtime_, driver->home_dir()); });
  EXPECT_EQ(slow.first, transfer::kHomeDirFailed);
  EXPECT_NE(slow.second.find(sftp::kRequestTimedOut), std::string::npos) << slow.second;
  server_->resume();
  // The stopped request's reply arrives late and is dropped; the session goes on.
  EXPECT_TRUE(fixtures::eventually([&] {
    try {
      return run(runtime_, driver->home_dir()) == fs::canonical(remote_).string();
    } catch (...) {
      return false;
    }
  }));
  EXPECT_TRUE(driver->session().is_open());
}

TEST_F(SftpServerTest, a_server_frozen_mid_upload_names_the_staged_file_it_could_not_remove) {
  write_file(local_ / "big", random_bytes(16 * 1024 * 1024));
  auto driver = connect({}, sftp::SessionOptions{500ms});
  driver->set_tuning({.window = 1, .request_bytes = 4096, .write_bytes = 4096});
  fixtures::SftpServerProcess* server = server_.get();
  std::atomic<bool> frozen{false};
  auto outcome = transfer_file(true, local_ / "big", (remote_ / "dest").string(), [&](const Json& m, transfer::CancelFlag&) {
    if (m["bytesTransferred"].get<std::uint64_t>() > 0 && !frozen.exchange(true)) server->stop();
  });
  server->resume();
  ASSERT_TRUE(frozen);
  const std::string prefix = transfer::staged_left_behind("");
  ASSERT_EQ(outcome.error.rfind(prefix, 0), 0u) << outcome.chain;
  EXPECT_NE(outcome.chain.find(sftp::kRequestTimedOut), std::string::npos) << outcome.chain;
  // The removal the frozen server never answered is still in its input: once it runs again it may
  // carry it out after all. Whatever is left is the file the error named, and nothing else.
  const std::string named = fs::path(outcome.error.substr(prefix.size())).filename().string();
  for (const auto& left : fixtures::staged_leftovers(remote_)) EXPECT_EQ(left, named);
  EXPECT_FALSE(fs::exists(remote_ / "dest"));
}

// A slow link that keeps moving: each direction carries `rate` bytes a second, in order, in pieces
// of 4 KiB. What waits for the link waits here, as it would in a socket's buffers and a channel's
// window.
class SlowLink final : public sftp::Transport {
 public:
  SlowLink(std::shared_ptr<sftp::Transport> inner, std::size_t rate) : inner_(std::move(inner)), rate_(rate) {}

  asio::awaitable<std::vector<std::uint8_t>> read() override {
    if (head_ == arrived_.size()) {
      auto reading = inner_->read();
      arrived_ = co_await std::move(reading);
      head_ = 0;
      if (arrived_.empty()) co_return std::vector<std::uint8_t>{};
    }
    const std::size_t n = std::min(kPiece, arrived_.size() - head_);
    auto pausing = carry(n);
    co_await std::move(pausing);
    std::vector<std::uint8_t> piece(arrived_.begin() + static_cast<std::ptrdiff_t>(head_),
                                    arrived_.begin() + static_cast<std::ptrdiff_t>(head_ + n));
    head_ += n;
    co_return piece;
  }

  asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min(kPiece, bytes.size() - at);
      auto pausing = carry(n);
      co_await std::move(pausing);
      auto writing = inner_->write(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                             bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
      co_await std::move(writing);
      at += n;
    }
  }

  void close() override { inner_->close(); }

 private:
  static constexpr std::size_t kPiece = 4096;
  // The time `n` bytes take on the link.
  asio::awaitable<void> carry(std::size_t n) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::microseconds(n * 1'000'000 / rate_));
    co_await timer.async_wait(asio::use_awaitable);
  }

  std::shared_ptr<sftp::Transport> inner_;
  std::size_t rate_;
  std::vector<std::uint8_t> arrived_;  // read from the server, not yet carried
  std::size_t head_ = 0;
};

// On a slow link an upload's last writes, and a download's last replies, wait behind everything
// the transfer has in flight (here four times the time-out; 4 MiB on a link of 100 KB/s is 40 s)
// while the replies before them keep coming. The server is slow, not gone: both transfers complete
// whole. The time-out is for a server that stops answering (the tests above).
TEST_F(SftpServerTest, transfers_over_a_slow_live_link_outlast_the_request_time_out) {
  constexpr std::size_t kRate = 64 * 1024;
  const std::string content = random_bytes(320 * 1024);
  write_file(local_ / "up", content);
  write_file(remote_ / "down", content);
  server_ = std::make_unique<fixtures::SftpServerProcess>(fixtures::SftpServerOptions{.start_dir = remote_});
  auto link = std::make_shared<SlowLink>(server_->transport(runtime_.executor()), kRate);
  driver_ = run(runtime_, transfer::SftpDriver::over_transport(runtime_, link, sftp::SessionOptions{1500ms}));
  // 256 KiB in flight: the last request of a window is answered 4 s after it was queued.
  driver_->set_tuning({.window = 32, .request_bytes = 8192, .write_bytes = 8192});
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    auto outcome = upload ? transfer_file(true, local_ / "up", (remote_ / "up-copy").string())
                          : transfer_file(false, local_ / "down-copy", (remote_ / "down").string());
    EXPECT_EQ(outcome.error, "") << outcome.chain;
    if (outcome.error.empty()) EXPECT_TRUE(read_file(upload ? remote_ / "up-copy" : local_ / "down-copy") == content);
  }
  EXPECT_TRUE(driver_->session().is_open());
}

// A byte stream that delivers nothing more once the request `silences` picks has gone out: the
// server carries that request out, and its reply, like every later one, never arrives.
class SilentAfterRename : public sftp::Transport {
 public:
  SilentAfterRename(std::shared_ptr<sftp::Transport> inner, std::function<bool(std::string_view)> silences)
      : inner_(std::move(inner)), silences_(std::move(silences)) {}
  asio::awaitable<std::vector<std::uint8_t>> read() override {
    for (;;) {
      auto reading = inner_->read();
      auto bytes = co_await std::move(reading);
      if (bytes.empty() || !silent_) co_return bytes;
    }
  }
  asio::awaitable<void> write(std::vector<std::uint8_t> bytes) override {
    if (silences_(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) silent_ = true;
    auto writing = inner_->write(std::move(bytes));
    co_await std::move(writing);
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<sftp::Transport> inner_;
  std::function<bool(std::string_view)> silences_;
  std::atomic<bool> silent_{false};
};

bool is_posix_rename(std::string_view request) { return request.find("posix-rename@openssh.com") != std::string_view::npos; }

// A plain RENAME (packet type 18) of the staged upload: the final rename where the server has no
// posix-rename. A backup's rename names no staged part file.
bool is_staged_rename(std::string_view request) {
  return request.size() > 4 && static_cast<std::uint8_t>(request[4]) == 18 && request.find("-part-") != std::string_view::npos;
}

// The final rename got no reply: the upload may be in place, so the failure says the outcome is
// unknown and names both paths; nothing is removed, no backup is put back over what may be the new
// file, and no leftover is claimed. Here the server did rename: the destination is whole and no
// staged file is left. With posix-rename the rename replaces at once; without it an existing file is
// first moved to a backup, which the failure names and which keeps the old content.
TEST_F(SftpServerTest, a_final_rename_without_a_reply_has_an_unknown_outcome_naming_both_paths) {
  struct Case {
    const char* name;
    bool posix_rename;
    bool existing;
  };
  const Case cases[] = {{"posix-rename, replacing", true, true},
                        {"plain rename, a new file", false, false},
                        {"plain rename, replacing", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(remote_)) fs::remove_all(entry.path());
    const std::string content = random_bytes(200 * 1024);
    write_file(local_ / "up", content);
    if (c.existing) write_file(remote_ / "dest", "old");
    server_ = std::make_unique<fixtures::SftpServerProcess>(
        fixtures::SftpServerOptions{.start_dir = remote_, .hide_posix_rename = !c.posix_rename});
    auto transport = std::make_shared<SilentAfterRename>(server_->transport(runtime_.executor()),
                                                         c.posix_rename ? is_posix_rename : is_staged_rename);
    driver_ = run(runtime_, transfer::SftpDriver::over_transport(runtime_, transport, sftp::SessionOptions{500ms}));
    ASSERT_EQ(driver_->session().extensions().posix_rename, c.posix_rename);
    const std::string dest = (remote_ / "dest").string();
    auto outcome = transfer_file(true, local_ / "up", dest);
    const std::string lead = transfer::upload_outcome_unknown(dest, "");
    ASSERT_EQ(outcome.error.rfind(lead, 0), 0u) << outcome.chain;
    EXPECT_EQ(fs::path(outcome.error.substr(lead.size())).parent_path(), remote_) << outcome.error;
    EXPECT_NE(outcome.chain.find(sftp::kRequestTimedOut), std::string::npos) << outcome.chain;
    EXPECT_EQ(outcome.chain.find("remains on the server"), std::string::npos) << outcome.chain;
    EXPECT_EQ(outcome.chain.find("Failed to finalize"), std::string::npos) << outcome.chain;
    EXPECT_EQ(read_file(remote_ / "dest"), content);
    std::vector<std::string> left = fixtures::staged_leftovers(remote_);
    if (c.existing && !c.posix_rename) {
      ASSERT_EQ(left.size(), 1u) << outcome.chain;
      EXPECT_NE(outcome.chain.find("Original remote file remains at " + (remote_ / left[0]).string()), std::string::npos)
          << outcome.chain;
      EXPECT_EQ(read_file(remote_ / left[0]), "old");
    } else {
      EXPECT_TRUE(left.empty()) << outcome.chain;
    }
    driver_.reset();
    server_.reset();
  }
}

TEST_F(SftpServerTest, a_server_killed_mid_transfer_leaves_the_destination_whole) {
  std::string content = random_bytes(16 * 1024 * 1024);
  write_file(local_ / "big", content);
  write_file(remote_ / "big", content);
  write_file(remote_ / "dest", "remote original");
  write_file(local_ / "dest", "local original");
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    auto driver = connect();
    driver->set_tuning({.window = 1, .request_bytes = 4096, .write_bytes = 4096});
    fixtures::SftpServerProcess* server = server_.get();
    std::atomic<bool> killed{false};
    auto kill_on_progress = [&](const Json& m, transfer::CancelFlag&) {
      if (m["bytesTransferred"].get<std::uint64_t>() > 0 && !killed.exchange(true)) server->kill();
    };
    auto outcome = upload ? transfer_file(true, local_ / "big", (remote_ / "dest").string(), kill_on_progress)
                          : transfer_file(false, local_ / "dest", (remote_ / "big").string(), kill_on_progress);
    EXPECT_TRUE(killed);
    EXPECT_NE(outcome.error, "");
    EXPECT_EQ(read_file(remote_ / "dest"), "remote original");
    EXPECT_EQ(read_file(local_ / "dest"), "local original");
    EXPECT_TRUE(fixtures::staged_leftovers(local_).empty());
    EXPECT_FALSE(driver->session().is_open());
    // The dead server could not remove its staged upload: the failure says where it is.
    if (upload) {
      const std::string prefix = transfer::staged_left_behind("");
      ASSERT_EQ(outcome.error.rfind(prefix, 0), 0u) << outcome.chain;
      EXPECT_EQ(fixtures::staged_leftovers(remote_),
                std::vector<std::string>{fs::path(outcome.error.substr(prefix.size())).filename().string()});
    }
    for (const auto& name : fixtures::staged_leftovers(remote_)) fs::remove(remote_ / name);
  }
}

// ---- against hostile servers ----------------------------------------------------------------------

std::string read_log(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Listings that would never end, or would not fit in memory, fail with the limit they passed; a
// server that stops answering fails one READDIR at its deadline; lies about sizes end the session.
// Every failed listing gives its directory handle back.
TEST_F(SftpServerTest, hostile_listings_fail_with_the_limit_they_passed) {
  struct Case {
    std::string mode;
    std::string in_chain;
    bool handle_closed;  // false where the session itself ended
  };
  const Case cases[] = {
      {"endless", transfer::listing_bytes_error("SFTP"), true},
      {"endless-short", transfer::listing_entries_error("SFTP"), true},
      {"stall", sftp::kRequestTimedOut, true},
      {"count-lie", transfer::sftp::kMalformedReply, false},
      {"length-lie", transfer::sftp::kMalformedReply, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::path log = dir_.path() / (c.mode + ".log");
    // Only the stalling server needs the short deadline; the others answer every READDIR, though a
    // loaded machine (sanitizers, a full test run) can take longer than that over a long listing.
    const auto deadline = c.mode == "stall" ? 500ms : 30000ms;
    auto driver = connect({.command = fixtures::hostile_sftp_server(c.mode, log)}, sftp::SessionOptions{deadline});
    auto [outer, chain] = failure_of([&] { run(runtime_, driver->list_dir("/d")); });
    EXPECT_EQ(outer, transfer::kReadDirFailed);
    EXPECT_NE(chain.find(c.in_chain), std::string::npos) << chain;
    if (c.handle_closed) {
      EXPECT_TRUE(fixtures::eventually([&] { return read_log(log).find("CLOSE") != std::string::npos; }));
      EXPECT_TRUE(driver->session().is_open());
    }
  }
}

// A folder of as many entries as a listing may hold lists in full, although the long "ls -l"
// forms the server sends with them add up to far more bytes than the listing may keep.
TEST_F(SftpServerTest, a_million_entries_with_long_forms_list_in_full) {
  fs::path log = dir_.path() / "million.log";
  auto driver = connect({.command = fixtures::hostile_sftp_server("million", log)}, sftp::SessionOptions{30000ms});
  auto entries = run(runtime_, driver->list_dir("/d"));
  ASSERT_EQ(entries.size(), transfer::kMaxListingEntries);
  // Sorted by name: "f0", "f1", "f10", ...; every name arrived once.
  EXPECT_EQ(entries.front().name, "f0");
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e.name);
  EXPECT_EQ(names.size(), transfer::kMaxListingEntries);
  EXPECT_TRUE(names.count("f999999"));
  EXPECT_TRUE(fixtures::eventually([&] { return read_log(log).find("CLOSE") != std::string::npos; }));
}

// Starts a listing on the runtime; the future gives its error chain ("(no error)" on success).
std::future<std::string> start_listing(core::Runtime& runtime, std::shared_ptr<transfer::RemoteFileOps> ops,
                                       std::shared_ptr<transfer::ListingStop> stop = nullptr) {
  auto result = std::make_shared<std::promise<std::string>>();
  auto done = result->get_future();
  auto listing = [](std::shared_ptr<transfer::RemoteFileOps> ops,
                    std::shared_ptr<transfer::ListingStop> stop) -> asio::awaitable<void> {
    auto reading = ops->list_dir_with_stop("/d", std::move(stop));
    co_await std::move(reading);
  };
  asio::co_spawn(runtime.executor(), listing(std::move(ops), std::move(stop)), [result](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
      result->set_value("(no error)");
    } catch (const core::Error& error) {
      result->set_value(error.joined(": "));
    } catch (const std::exception& error) {
      result->set_value(error.what());
    }
  });
  return done;
}

TEST_F(SftpServerTest, disconnecting_stops_a_listing_in_flight) {
  fs::path log = dir_.path() / "endless.log";
  auto driver = connect({.command = fixtures::hostile_sftp_server("endless", log)});
  transfer::FileManager files(transfer::compiled_in_ftps_roots());
  std::string id = files.add_connection(driver);
  auto done = start_listing(runtime_, files.get_conn(id));
  driver.reset();
  driver_.reset();
  ASSERT_TRUE(fixtures::eventually([&] { return count_of(read_log(log), "READDIR") >= 20; }));
  files.disconnect(id);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  std::string chain = done.get();
  EXPECT_NE(chain.find(sftp::kListingStopped), std::string::npos) << chain;
  EXPECT_NE(chain.find(transfer::kReadDirFailed), std::string::npos) << chain;
  // The listing held the last handle: the session went with it, and the server saw its stream end.
  const pid_t pid = server_->pid();
  EXPECT_TRUE(fixtures::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }));
}

// The interface's cancel ends one listing, whether the server keeps sending names or has stopped
// answering (the request deadline is far off, so only the cancel can end the wait); the handle is
// given back and the connection stays usable. A cancel that comes before its listing stops it
// before anything is sent.
TEST_F(SftpServerTest, cancelling_stops_one_listing_at_once_and_keeps_the_connection) {
  for (const std::string mode : {"endless", "stall"}) {
    SCOPED_TRACE(mode);
    fs::path log = dir_.path() / (mode + ".log");
    auto driver = connect({.command = fixtures::hostile_sftp_server(mode, log)}, sftp::SessionOptions{600s});
    transfer::FileManager files(transfer::compiled_in_ftps_roots());
    std::string id = files.add_connection(driver);
    auto stop = files.begin_listing("listing-1");
    EXPECT_EQ(failure_of([&] { files.begin_listing("listing-1"); }).first, transfer::kListingActive);
    auto done = start_listing(runtime_, files.get_conn(id), stop);
    ASSERT_TRUE(fixtures::eventually([&] { return count_of(read_log(log), "READDIR") >= 3; }));
    files.cancel_listing("listing-1");
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    std::string chain = done.get();
    EXPECT_NE(chain.find(transfer::kListingCancelled), std::string::npos) << chain;
    EXPECT_NE(chain.find(transfer::kReadDirFailed), std::string::npos) << chain;
    files.end_listing("listing-1");
    EXPECT_TRUE(fixtures::eventually([&] { return read_log(log).find("CLOSE") != std::string::npos; }));
    EXPECT_TRUE(driver->session().is_open());
    // Another listing of the same connection still runs.
    const std::size_t readdirs = count_of(read_log(log), "READDIR");
    auto next = start_listing(runtime_, files.get_conn(id), files.begin_listing("listing-2"));
    EXPECT_TRUE(fixtures::eventually([&] { return count_of(read_log(log), "READDIR") > readdirs; }));
    files.cancel_listing("listing-2");
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    EXPECT_NE(next.get().find(transfer::kListingCancelled), std::string::npos);
    files.end_listing("listing-2");

    files.cancel_listing("listing-3");
    const std::size_t opens = count_of(read_log(log), "OPENDIR");
    auto early = start_listing(runtime_, files.get_conn(id), files.begin_listing("listing-3"));
    ASSERT_EQ(early.wait_for(20s), std::future_status::ready);
    EXPECT_NE(early.get().find(transfer::kListingCancelled), std::string::npos);
    EXPECT_EQ(count_of(read_log(log), "OPENDIR"), opens);
    files.end_listing("listing-3");
    files.disconnect(id);
  }
}

}  // namespace
