// Remote files through the command dispatcher against a real sshd on 127.0.0.1: connecting over a
// live terminal session and over a route of its own, the directory commands, transfers with their
// record sequence, cancellation, disconnecting during a transfer, and a server that dies
// mid-transfer.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "core/json.h"
#include "fixtures/sftp_server_fixture.h"
#include "fixtures/ssh_harness.h"
#include "commands/startup.h"
#include "storage/hosts.h"
#include "support/dispatch_harness.h"
#include "ssh/connection.h"
#include "transfer/manager.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Json;
using testing_support::DispatchHarness;
using testing_support::is_end_status;

namespace {

// Every connection command answers with this text once its connId is unknown, as the checks after
// disconnecting show.
constexpr const char* kNotFound = "Remote file connection not found";

// A seeded mt19937 fills every byte, so each run writes the same content and transfers can be
// compared exactly. Calls without a seed all share seed 3.
std::string random_bytes(std::size_t n, unsigned seed = 3) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Reads the whole file as bytes; a file that cannot be opened reads as empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A record is final once its status is anything but running, so completed, failed and cancelled
// all end the wait. A record without a status key never counts.
bool is_final_record(const Json& m) {
  return m.contains("status") && m["status"] != "running";
}

// Each test gets a home with one key, a host store and app state registered once, plus one sshd
// for each call to start(). start can run again during a test to replace the server, and the key,
// store and state stay the same.
class RemoteFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(fixtures::SshdConfig{}); }

  void start(fixtures::SshdConfig config) {
    // Only the first call makes the key, store and state and registers the state; later calls
    // reuse them.
    if (!store_) {
      key_ = fixtures::generate_key(home_.dir("keys"), "id");
      store_ = fixtures::open_store(home_.root());
      state_ = commands::make_app_state(store_);
      h_.managed().register_app_state(state_);
    }
    config.authorized_keys = {key_.public_line};
    server_ = std::make_unique<fixtures::SshdServer>(config);
    fixtures::trust(*store_, *server_);
    // A directory of the test's own in the test user's home, owned by that user.
    const auto& user = fixtures::test_user();
    std::error_code ec;
    // A restarted server gets a fresh directory. The old one is removed, and any error is ignored
    // through ec.
    if (!remote_.empty()) fs::remove_all(remote_, ec);
    // The pid keeps the name apart from other test processes, and the counter, shared by all
    // fixtures in the process, keeps it apart from earlier starts.
    remote_ = user.home / ("files-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(remote_);
    own(remote_);
    local_ = home_.dir("local");
  }

  // Closes every terminal session and file connection the test opened, then waits up to 60 s for
  // all connection threads to end before the remote directory is removed.
  void TearDown() override {
    for (const auto& [id, channel] : sessions_) h_.call("close_session", Json{{"sessionId", id}});
    for (const auto& id : connections_) h_.call("disconnect_remote_files", Json{{"connId", id}});
    // The connections' threads deliver their last events on the harness's runtime: they end first.
    EXPECT_TRUE(fixtures::eventually([] { return ssh::SshConnection::live_threads() == 0; }, 60s));
    std::error_code ec;
    fs::remove_all(remote_, ec);
  }

  // Gives a path to the test user, as if the user had made it.
  void own(const fs::path& p) const {
    // lchown changes a symbolic link itself and not its target. The test fails if the user is
    // unknown or the change is refused.
    struct passwd* pw = ::getpwnam(fixtures::test_user().name.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  void remote_file(const fs::path& p, const std::string& content, mode_t mode = 0644) const {
    // The stream is a temporary, so it is flushed and closed before own and chmod touch the path.
    std::ofstream(p, std::ios::binary) << content;
    own(p);  // before the mode: a change of owner clears set-user-id
    ::chmod(p.c_str(), mode);
  }

  Json quick_config() const { return fixtures::quick_key_config(server_->port(), key_.private_key); }

  // Every command runs for the window main, with a 60 s limit.
  testing_support::Reply call(const std::string& command, Json args) { return h_.call(command, std::move(args), "main", 60s); }

  // With no arguments, connects over a new route built from the quick config. The initial
  // directory must be the canonical home of the test user. Each id is recorded so that TearDown
  // disconnects it, and an empty id means failure, which callers check with ASSERT.
  std::string connect_files(Json args = Json::object()) {
    if (args.empty()) args = Json{{"quickConfig", quick_config()}};
    auto r = call("connect_remote_files", args);
    EXPECT_TRUE(r.ok) << r.value.dump();
    if (!r.ok) return "";
    EXPECT_EQ(r.value["initialDir"], fs::canonical(fixtures::test_user().home).string());
    connections_.push_back(r.value["connId"].get<std::string>());
    return connections_.back();
  }

  // Merges the target keys over an 80x24 terminal whose events go to the given channel. The reply
  // value is the session id, which is kept with its channel for TearDown.
  std::string open_terminal(std::uint64_t channel, Json target) {
    Json args{{"cols", 80}, {"rows", 24}, {"onEvent", DispatchHarness::channel(channel)}};
    for (auto& [k, v] : target.items()) args[k] = v;
    auto r = call("connect_ssh", args);
    EXPECT_TRUE(r.ok) << r.value.dump();
    if (!r.ok) return "";
    sessions_.emplace_back(r.value.get<std::string>(), channel);
    return r.value.get<std::string>();
  }

  testing_support::Reply start_transfer(const std::string& conn, const std::string& task, const char* direction,
                                        const fs::path& local, const fs::path& remote, std::uint64_t channel) {
    return call("start_transfer", Json{{"connId", conn},
                                       {"taskId", task},
                                       {"direction", direction},
                                       {"localPath", local.string()},
                                       {"remotePath", remote.string()},
                                       {"onProgress", DispatchHarness::channel(channel)}});
  }

  // The records of a transfer once its final record is there.
  std::vector<Json> finished_records(std::uint64_t channel) {
    // Waits up to 120 s for a final record, then returns every record the channel has received, so
    // a test can look at the first and the last.
    auto last = h_.shell().wait_channel(channel, is_final_record, 120s);
    EXPECT_FALSE(last.is_null()) << "no final record on channel " << channel;
    return h_.shell().channel_messages(channel);
  }

  // Polls the transfer registry until the task is gone, rather than checking only once.
  bool no_longer_registered(const std::string& task) {
    return fixtures::eventually([&] { return !state_->files->transfers()->contains(task); });
  }

  fixtures::TempHome home_;
  fixtures::KeyPair key_;
  std::unique_ptr<fixtures::SshdServer> server_;
  std::shared_ptr<storage::HostStore> store_;
  std::shared_ptr<commands::AppState> state_;
  DispatchHarness h_;
  fs::path remote_;
  fs::path local_;
  std::vector<std::pair<std::string, std::uint64_t>> sessions_;
  std::vector<std::string> connections_;
  // Shared by all tests in the process, so every start() gets a new directory name.
  static inline int counter_ = 0;
};

// Runs mkdir, list, rename, chmod, delete and listing cancellation over one connection, then
// checks every command after disconnecting.
TEST_F(RemoteFilesTest, a_new_route_connection_runs_the_directory_commands) {
  auto conn = connect_files();
  ASSERT_FALSE(conn.empty());
  std::string base = remote_.string();

  auto mk = call("remote_mkdir", Json{{"connId", conn}, {"path", base + "/made"}});
  EXPECT_TRUE(mk.ok && mk.value.is_null()) << mk.value.dump();
  remote_file(remote_ / "a.txt", "hello");
  remote_file(remote_ / "suid", "x", 04755);
  auto list = call("list_remote_dir", Json{{"connId", conn}, {"path", base}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  // The listing holds made, a.txt and suid: the directory comes first, then a.txt before suid by
  // name.
  ASSERT_EQ(list.value.size(), 3u);
  EXPECT_EQ(list.value[0]["name"], "made");
  EXPECT_EQ(list.value[0]["isDir"], true);
  // modified is copied from the reply because it depends on the clock. Everything else must match
  // exactly, including permissions as an rwx string.
  EXPECT_EQ(list.value[1], (Json{{"name", "a.txt"}, {"path", base + "/a.txt"}, {"isDir", false}, {"size", 5},
                                 {"modified", list.value[1]["modified"]}, {"permissions", "rw-r--r--"}}));
  // In alphabetical order isDir would come first, so this checks that the reply keeps the record's
  // own key order.
  EXPECT_EQ(list.value[1].begin().key(), "name");

  EXPECT_TRUE(call("remote_rename", Json{{"connId", conn}, {"oldPath", base + "/a.txt"}, {"newPath", base + "/b.txt"}}).ok);
  EXPECT_EQ(read_file(remote_ / "b.txt"), "hello");
  // a.txt is gone after the first rename, so the second rename fails with the server's reason
  // after a fixed prefix.
  auto again = call("remote_rename", Json{{"connId", conn}, {"oldPath", base + "/a.txt"}, {"newPath", base + "/c"}});
  EXPECT_EQ(again.value, "SFTP rename failed: No such file");

  // Setting 0644 on a set-user-id file gives 04644: the command replaces the permission bits and
  // keeps the special bits.
  EXPECT_TRUE(call("remote_chmod", Json{{"connId", conn}, {"path", base + "/suid"}, {"mode", 0644}}).ok);
  struct stat st {};
  ::stat((remote_ / "suid").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 04644u);

  // A directory that still holds a file is deleted whole when isDir is true.
  remote_file(remote_ / "made/inner", "i");
  EXPECT_TRUE(call("remote_delete", Json{{"connId", conn}, {"path", base + "/made"}, {"isDir", true}}).ok);
  EXPECT_TRUE(call("remote_delete", Json{{"connId", conn}, {"path", base + "/b.txt"}, {"isDir", false}}).ok);
  EXPECT_FALSE(fs::exists(remote_ / "made"));
  EXPECT_FALSE(fs::exists(remote_ / "b.txt"));
  EXPECT_EQ(call("remote_delete", Json{{"connId", conn}, {"path", base + "/b.txt"}, {"isDir", false}}).value,
            "SFTP remove_file failed: No such file");
  EXPECT_EQ(call("list_remote_dir", Json{{"connId", conn}, {"path", base + "/none"}}).value,
            "SFTP read_dir failed: No such file");

  // A listing under the page's id: it answers as any listing; cancelled before it began (the page
  // navigated away at once) it fails with the cancel, and the id is free again afterwards.
  const Json by_id{{"connId", conn}, {"path", base}, {"listingId", "l-1"}};
  // Under l-1 the listing succeeds as usual, with one entry, suid, since made and b.txt are gone.
  auto listed = call("list_remote_dir", by_id);
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value.size(), 1u);
  EXPECT_TRUE(call("cancel_remote_listing", Json{{"listingId", "l-1"}}).ok);
  EXPECT_EQ(call("list_remote_dir", by_id).value, "SFTP read_dir failed: Listing cancelled");
  EXPECT_TRUE(call("list_remote_dir", by_id).ok);

  // Disconnecting twice is fine; afterwards every command finds no connection.
  EXPECT_TRUE(call("disconnect_remote_files", Json{{"connId", conn}}).ok);
  // A second disconnect also answers ok with null.
  auto second = call("disconnect_remote_files", Json{{"connId", conn}});
  EXPECT_TRUE(second.ok && second.value.is_null());
  const std::vector<std::pair<std::string, Json>> commands = {
      {"list_remote_dir", {{"path", base}}},
      {"remote_mkdir", {{"path", base}}},
      {"remote_rename", {{"oldPath", base}, {"newPath", base}}},
      {"remote_delete", {{"path", base}, {"isDir", false}}},
      {"remote_chmod", {{"path", base}, {"mode", 0}}},
      {"start_transfer",
       {{"taskId", "t"}, {"direction", "upload"}, {"localPath", "/x"}, {"remotePath", "/y"},
        {"onProgress", DispatchHarness::channel(9)}}},
  };
  // Each command gets the closed connId. All must answer with kNotFound, and start_transfer must
  // send nothing to its progress channel 9.
  for (auto [command, args] : commands) {
    args["connId"] = conn;
    EXPECT_EQ(call(command, args).value, kNotFound) << command;
  }
  EXPECT_TRUE(h_.shell().channel_messages(9).empty());
  // Cancelling a task id that never started answers ok with null, not an error.
  auto cancel = call("cancel_transfer", Json{{"taskId", "never-started"}});
  EXPECT_TRUE(cancel.ok && cancel.value.is_null());
}

// Saves a key-auth host, opens a terminal to it, then opens files over that session. Counting
// Accepted publickey lines in the server log shows that no second login took place.
TEST_F(RemoteFilesTest, a_live_terminal_session_carries_the_connection_and_it_outlives_the_terminal) {
  models::SaveHostPayload payload;
  payload.label = "files";
  payload.host = "127.0.0.1";
  payload.port = server_->port();
  payload.username = fixtures::test_user().name;
  payload.auth_type = models::AuthType::Key;
  payload.private_key_path = key_.private_key.string();
  auto saved = store_->save_host(payload);
  auto session = open_terminal(1, Json{{"hostId", saved.id}});
  ASSERT_FALSE(session.empty());
  auto logins = [&] {
    std::string log = server_->log();
    std::size_t n = 0;
    // Each search starts one byte past the previous hit, so every occurrence is counted once.
    for (auto at = log.find("Accepted publickey"); at != std::string::npos; at = log.find("Accepted publickey", at + 1)) ++n;
    return n;
  };
  std::size_t before = logins();

  auto conn = connect_files(Json{{"sshSessionId", session}});
  ASSERT_FALSE(conn.empty());
  EXPECT_EQ(logins(), before) << "a second SSH connection was made";
  std::optional<std::string> touched;
  // After both connections, the saved host has a lastConnectedAt.
  for (const auto& host : store_->list_hosts())
    if (host.id == saved.id) touched = host.last_connected_at;
  EXPECT_TRUE(touched.has_value());

  // The terminal ends; its connection stays up for the file connection's channel.
  ASSERT_TRUE(call("close_session", Json{{"sessionId", session}}).ok);
  // Waits for the terminal channel's end status, so the listing below runs after the terminal is
  // gone.
  EXPECT_TRUE(fixtures::eventually([&] {
    for (const auto& m : h_.shell().channel_messages(1))
      if (is_end_status(m)) return true;
    return false;
  }));
  remote_file(remote_ / "still", "here");
  auto list = call("list_remote_dir", Json{{"connId", conn}, {"path", remote_.string()}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  EXPECT_EQ(list.value.size(), 1u);

  // A session id that names no live session, alone: nothing to connect to.
  auto none = call("connect_remote_files", Json{{"sshSessionId", session}});
  EXPECT_EQ(none.value, "Either hostId, quickConfig, or sshSessionId must be provided");
  // An empty attempt id is refused on its own, even with a valid quick config.
  auto bad_attempt = call("connect_remote_files", Json{{"quickConfig", quick_config()}, {"authAttemptId", ""}});
  EXPECT_EQ(bad_attempt.value, "Invalid connection attempt ID");
  // Neither refused attempt added a connection; the one made over the closed terminal's session
  // remains.
  EXPECT_EQ(state_->files->connection_count(), 1u);
}

// Uploads a file of 3 MiB plus 7 bytes, then downloads it into a subdirectory that does not exist
// yet. Each transfer must send running records and then exactly one final record.
TEST_F(RemoteFilesTest, transfers_send_running_then_one_final_record) {
  auto conn = connect_files();
  std::string content = random_bytes(3 * 1024 * 1024 + 7);
  std::ofstream(local_ / "up.bin", std::ios::binary) << content;

  // The start is answered on the calling thread before dispatch returns (nothing in it waits), so a
  // batch of small files does not pay a trip to a runtime thread and back for each one.
  std::optional<testing_support::Reply> answered;
  h_.dispatcher().dispatch({"start_transfer",
                            Json{{"connId", conn},
                                 {"taskId", "up"},
                                 {"direction", "upload"},
                                 {"localPath", (local_ / "up.bin").string()},
                                 {"remotePath", (remote_ / "up.bin").string()},
                                 {"onProgress", DispatchHarness::channel(1)}},
                            "main"},
                           [&](bool ok, Json value) { answered = testing_support::Reply{ok, std::move(value)}; });
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->ok && answered->value.is_null()) << answered->value.dump();
  auto up = finished_records(1);
  ASSERT_GE(up.size(), 2u);
  // The first record is a running one with zero bytes, the full total already known and a null
  // error.
  EXPECT_EQ(up.front(), (Json{{"taskId", "up"}, {"bytesTransferred", 0}, {"totalBytes", content.size()},
                              {"speedBytesPerSec", 0}, {"status", "running"}, {"error", nullptr}}));
  EXPECT_EQ(up.back()["status"], "completed");
  EXPECT_EQ(up.back()["bytesTransferred"], content.size());
  EXPECT_EQ(read_file(remote_ / "up.bin"), content);
  EXPECT_TRUE(no_longer_registered("up"));

  // The sub directory is made by the download itself.
  ASSERT_TRUE(start_transfer(conn, "down", "download", local_ / "sub/down.bin", remote_ / "up.bin", 2).ok);
  auto down = finished_records(2);
  EXPECT_EQ(down.back()["status"], "completed");
  EXPECT_EQ(read_file(local_ / "sub/down.bin"), content);
  for (std::size_t i = 0; i + 1 < down.size(); ++i) EXPECT_EQ(down[i]["status"], "running");
  // staged_leftovers finds nothing, either locally or on the server, once the transfers are done.
  EXPECT_TRUE(fixtures::staged_leftovers(local_ / "sub").empty());
  EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());

  // A failure in the first step: one record with zeros and the step's message.
  ASSERT_TRUE(start_transfer(conn, "missing", "download", local_ / "m", remote_ / "missing", 3).ok);
  auto failed = finished_records(3);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (Json{{"taskId", "missing"}, {"bytesTransferred", 0}, {"totalBytes", 0},
                             {"speedBytesPerSec", 0}, {"status", "failed"}, {"error", "Failed to stat remote file: No such file"}}));
  // Direction matches case exactly, so Upload fails the start itself with the unknown variant
  // message.
  auto capital = start_transfer(conn, "x", "Upload", local_ / "up.bin", remote_ / "x", 4);
  EXPECT_FALSE(capital.ok);
  EXPECT_NE(capital.value.get<std::string>().find("unknown variant"), std::string::npos) << capital.value;
}

// Pausing the server stalls the first download. A second start with the same task id is refused
// while the first is active, and its channel 2 gets nothing.
TEST_F(RemoteFilesTest, a_stalled_transfer_is_cancelled_and_its_id_can_be_used_again) {
  auto conn = connect_files();
  remote_file(remote_ / "file", random_bytes(1024 * 1024));
  server_->pause();
  ASSERT_TRUE(start_transfer(conn, "t", "download", local_ / "file", remote_ / "file", 1).ok);
  EXPECT_EQ(start_transfer(conn, "t", "download", local_ / "other", remote_ / "file", 2).value,
            "Transfer task is already active");
  // Cancelled while stalled, the transfer ends after the resume with status cancelled, zero bytes
  // and no local file, not even a staged one.
  EXPECT_TRUE(call("cancel_transfer", Json{{"taskId", "t"}}).ok);
  server_->resume();
  auto records = finished_records(1);
  EXPECT_EQ(records.back()["status"], "cancelled");
  EXPECT_EQ(records.back()["error"], "Transfer cancelled");
  EXPECT_EQ(records.back()["bytesTransferred"], 0);
  EXPECT_FALSE(fs::exists(local_ / "file"));
  EXPECT_TRUE(fixtures::staged_leftovers(local_).empty());
  EXPECT_TRUE(h_.shell().channel_messages(2).empty());

  // The id can be used again only after the task has left the registry.
  ASSERT_TRUE(no_longer_registered("t"));
  ASSERT_TRUE(start_transfer(conn, "t", "download", local_ / "file", remote_ / "file", 3).ok);
  EXPECT_EQ(finished_records(3).back()["status"], "completed");
}

// Disconnecting drops the connection id, but a transfer already started runs to completion; later
// commands on that id find nothing.
TEST_F(RemoteFilesTest, disconnecting_during_a_transfer_lets_it_finish) {
  auto conn = connect_files();
  std::string content = random_bytes(2 * 1024 * 1024);
  std::ofstream(local_ / "up.bin", std::ios::binary) << content;
  // Pausing keeps the upload in flight, so the disconnect lands while it runs.
  server_->pause();
  ASSERT_TRUE(start_transfer(conn, "t", "upload", local_ / "up.bin", remote_ / "up.bin", 1).ok);
  EXPECT_TRUE(call("disconnect_remote_files", Json{{"connId", conn}}).ok);
  server_->resume();
  EXPECT_EQ(finished_records(1).back()["status"], "completed");
  EXPECT_EQ(read_file(remote_ / "up.bin"), content);
  EXPECT_EQ(call("list_remote_dir", Json{{"connId", conn}, {"path", "/"}}).value, kNotFound);
}

// Runs once as a 96 MiB upload and once as a download, killing the server once bytes have moved.
// Both destinations, which hold original content, must be unchanged, and no staged file may be
// left locally.
TEST_F(RemoteFilesTest, a_server_killed_mid_transfer_leaves_destinations_untouched) {
  std::string content = random_bytes(96 * 1024 * 1024);
  std::ofstream(local_ / "big", std::ios::binary) << content;
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    // The kill leaves no server, so the download round calls start() for a fresh server and a
    // fresh remote directory.
    if (!upload) start(fixtures::SshdConfig{});
    auto conn = connect_files();
    remote_file(remote_ / "dest", "remote original");
    remote_file(remote_ / "big", content);
    std::ofstream(local_ / "dest", std::ios::binary) << "local original";
    std::uint64_t channel = upload ? 1 : 2;
    auto started = upload ? start_transfer(conn, "t", "upload", local_ / "big", remote_ / "dest", channel)
                          : start_transfer(conn, "t", "download", local_ / "dest", remote_ / "big", channel);
    ASSERT_TRUE(started.ok);
    // Waits for a record with a non-zero byte count, so the kill lands in the middle of the copy
    // rather than before it.
    auto moving = h_.shell().wait_channel(
        channel, [](const Json& m) { return m["bytesTransferred"].get<std::uint64_t>() > 0; }, 60s);
    ASSERT_FALSE(moving.is_null());
    server_->kill_all();
    auto records = finished_records(channel);
    EXPECT_EQ(records.back()["status"], "failed") << records.back().dump();
    EXPECT_EQ(read_file(remote_ / "dest"), "remote original");
    EXPECT_EQ(read_file(local_ / "dest"), "local original");
    EXPECT_TRUE(fixtures::staged_leftovers(local_).empty());
  }
}

TEST_F(RemoteFilesTest, a_channel_that_ends_before_sftp_starts_fails_its_start_and_registers_nothing) {
  // The server accepts the subsystem request, then runs something else that ends before any
  // VERSION: quietly, or with a word on stderr (which is not SFTP's stream). The start failed, and
  // why stays inside the chain.
  for (std::string forced : {"/bin/true", "echo this account has no file access >&2; exit 1"}) {
    SCOPED_TRACE(forced);
    fixtures::SshdConfig config;
    // Match User and ForceCommand make sshd run the given command for the test user in place of
    // what the session asked for.
    config.extra_lines = {"Match User " + fixtures::test_user().name, "ForceCommand " + forced};
    start(config);
    // Both forced commands give this same text, and no connection is registered.
    auto r = call("connect_remote_files", Json{{"quickConfig", quick_config()}});
    EXPECT_EQ(r.value, "Failed to initialize SFTP session: SSH channel closed before starting SFTP");
    EXPECT_EQ(state_->files->connection_count(), 0u);
  }
}

// The server allows only keyboard-interactive login. The connect runs on another thread and blocks
// until its question is answered from the same window.
TEST_F(RemoteFilesTest, keyboard_interactive_questions_reach_the_calling_window_and_attempts_can_be_cancelled) {
  fixtures::SshdConfig config;
  config.keyboard_interactive = true;
  config.password_authentication = false;
  start(config);
  Json quick = quick_config();
  quick["authType"] = "interactive";
  quick["privateKeyPath"] = nullptr;
  const std::string attempt = "6f1c2a0e-5b7d-4c3e-9a1f-2d4b6c8e0a13";
  auto connecting = std::async(std::launch::async, [&] {
    return h_.call("connect_remote_files", Json{{"quickConfig", quick}, {"authAttemptId", attempt}}, "files-window",
                   60s);
  });
  // The prompt event goes to the window that made the connect call, and carries an id that the
  // answer must echo.
  auto prompt = h_.shell().wait_event("ssh-auth-prompt", 30s);
  EXPECT_EQ(prompt.window, "files-window");
  ASSERT_TRUE(prompt.payload.contains("id")) << prompt.payload.dump();
  // One answer, the test user's password, for the single question.
  auto answered = h_.call("respond_ssh_auth",
                          Json{{"id", prompt.payload["id"]}, {"answers", Json::array({fixtures::test_user().password})}},
                          "files-window");
  EXPECT_TRUE(answered.ok) << answered.value.dump();
  auto r = connecting.get();
  ASSERT_TRUE(r.ok) << r.value.dump();
  connections_.push_back(r.value["connId"].get<std::string>());

  // A cancellation that came first refuses the attempt with that id.
  const std::string cancelled = "0b9d7e2c-1a3f-4e5d-8c6b-7a9f0e1d2c3b";
  // A cancel for an id not yet in use is kept, so a later connect with that id is refused and adds
  // no connection.
  ASSERT_TRUE(h_.call("cancel_ssh_attempt", Json{{"id", cancelled}}, "files-window").ok);
  auto refused = h_.call("connect_remote_files", Json{{"quickConfig", quick}, {"authAttemptId", cancelled}},
                         "files-window", 60s);
  EXPECT_EQ(refused.value, "Connection attempt was cancelled");
  EXPECT_EQ(state_->files->connection_count(), 1u);
}

}  // namespace

namespace {

// Reads a CRLF file, saves it back with its revision, then covers conflicts, permission and
// metadata failures, two saves at once and a closed connection. Failures come back as objects with
// a code, not as strings.
TEST_F(RemoteFilesTest, remote_text_is_read_and_saved_through_the_commands_with_error_objects) {
  auto conn = connect_files();
  ASSERT_FALSE(conn.empty());
  remote_file(remote_ / "notes.txt", "alpha\r\nbeta\r\n", 0640);
  std::string path = (remote_ / "notes.txt").string();

  auto read = call("read_remote_text", Json{{"connId", conn}, {"path", path}});
  ASSERT_TRUE(read.ok) << read.value.dump();
  // The text comes with LF line endings, and crlf is reported separately, so the save can put it
  // back.
  EXPECT_EQ(read.value["text"], "alpha\nbeta\n");
  EXPECT_EQ(read.value["lineEndings"], "crlf");
  EXPECT_EQ(read.value["readOnly"], false);
  EXPECT_EQ(read.value.begin().key(), "text");
  std::string revision = read.value["revision"];

  auto saved = call("save_remote_text",
                    Json{{"connId", conn}, {"path", path}, {"revision", revision}, {"text", "alpha\ngamma\n"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  // The LF text is written with CRLF line endings, as recorded when the file was read.
  EXPECT_EQ(read_file(remote_ / "notes.txt"), "alpha\r\ngamma\r\n");
  // Mode and owner are those of the file it replaced.
  struct stat st {};
  ::stat((remote_ / "notes.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::getpwnam(fixtures::test_user().name.c_str())->pw_uid);
  auto reread = call("read_remote_text", Json{{"connId", conn}, {"path", path}});
  // The save reply carries the new revision, and a fresh read reports the same one.
  EXPECT_EQ(reread.value["revision"], saved.value["revision"]);

  // The old revision is refused as an object, not a string; so is a file changed on the server.
  auto stale = call("save_remote_text", Json{{"connId", conn}, {"path", path}, {"revision", revision}, {"text", "x\n"}});
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.value, (Json{{"code", "conflict"}}));
  remote_file(remote_ / "notes.txt", "changed behind the editor\n", 0640);
  // Even the revision of the last save conflicts once the file has changed on the server, with or
  // without an explicit encoding, and the server's content is kept.
  auto behind = call("save_remote_text", Json{{"connId", conn},
                                              {"path", path},
                                              {"revision", saved.value["revision"]},
                                              {"text", "mine\n"},
                                              {"encoding", Json{{"lineEndings", "lf"}, {"hasBom", false}}}});
  EXPECT_EQ(behind.value, (Json{{"code", "conflict"}}));
  EXPECT_EQ(read_file(remote_ / "notes.txt"), "changed behind the editor\n");

  // A folder the login user may not write: the staged file cannot be made there.
  fs::create_directories(remote_ / "rootdir");
  remote_file(remote_ / "rootdir/own.txt", "mine\n");
  auto in_root = call("read_remote_text", Json{{"connId", conn}, {"path", (remote_ / "rootdir/own.txt").string()}});
  ASSERT_TRUE(in_root.ok) << in_root.value.dump();
  auto refused = call("save_remote_text", Json{{"connId", conn},
                                               {"path", (remote_ / "rootdir/own.txt").string()},
                                               {"revision", in_root.value["revision"]},
                                               {"text", "changed\n"}});
  // The refusal leaves nothing staged in the remote directory.
  EXPECT_EQ(refused.value, (Json{{"code", "permission"}}));
  EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());

  // A file root owns in the login user's folder: the staged file cannot be given root as owner,
  // so the save stops with metadata and the file stays as it was.
  std::ofstream(remote_ / "roots.txt") << "root's\n";
  ::chmod((remote_ / "roots.txt").c_str(), 0644);
  std::string roots = (remote_ / "roots.txt").string();
  auto of_root = call("read_remote_text", Json{{"connId", conn}, {"path", roots}});
  ASSERT_TRUE(of_root.ok) << of_root.value.dump();
  // The file reads as writable even though the save below fails, so readOnly does not predict this
  // failure.
  EXPECT_EQ(of_root.value["readOnly"], false);
  auto metadata = call("save_remote_text",
                       Json{{"connId", conn}, {"path", roots}, {"revision", of_root.value["revision"]}, {"text", "mine\n"}});
  EXPECT_EQ(metadata.value, (Json{{"code", "metadata"}}));
  EXPECT_EQ(read_file(remote_ / "roots.txt"), "root's\n");
  EXPECT_TRUE(fixtures::staged_leftovers(remote_).empty());

  // Two saves of the same revision at once run one after the other: the second finds the file
  // changed by the first.
  remote_file(remote_ / "race.txt", "start\n");
  std::string race = (remote_ / "race.txt").string();
  auto start = call("read_remote_text", Json{{"connId", conn}, {"path", race}});
  auto save_as = [&](const char* text) {
    return call("save_remote_text", Json{{"connId", conn}, {"path", race}, {"revision", start.value["revision"]}, {"text", text}});
  };
  // Both saves send the revision from start. Exactly one must succeed, the other gets conflict,
  // and the file holds the winner's text.
  auto first = std::async(std::launch::async, save_as, "first\n");
  auto second = std::async(std::launch::async, save_as, "second\n");
  auto a = first.get();
  auto b = second.get();
  EXPECT_NE(a.ok, b.ok) << a.value.dump() << " " << b.value.dump();
  EXPECT_EQ((a.ok ? b : a).value, (Json{{"code", "conflict"}}));
  EXPECT_EQ(read_file(remote_ / "race.txt"), a.ok ? "first\n" : "second\n");

  // A missing file is reported with code io and a non-empty detail.
  auto missing = call("read_remote_text", Json{{"connId", conn}, {"path", (remote_ / "none").string()}});
  EXPECT_EQ(missing.value["code"], "io");
  EXPECT_FALSE(missing.value["detail"].get<std::string>().empty());

  // After disconnecting, both text commands answer with the object code disconnected, not with the
  // kNotFound string.
  EXPECT_TRUE(call("disconnect_remote_files", Json{{"connId", conn}}).ok);
  EXPECT_EQ(call("read_remote_text", Json{{"connId", conn}, {"path", path}}).value, (Json{{"code", "disconnected"}}));
  EXPECT_EQ(call("save_remote_text", Json{{"connId", conn}, {"path", path}, {"revision", ""}, {"text", ""}}).value,
            (Json{{"code", "disconnected"}}));
}

}  // namespace
