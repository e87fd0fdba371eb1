// FTP and FTPS hosts in the file manager, through the command dispatcher against a real pyftpdlib
// server on 127.0.0.1: a saved explicit-TLS host connects and runs the directory commands and
// transfers with their record sequence, a transfer is cancelled and the connection stays usable,
// and the connect failures reach the command as the client's step messages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "core/json.h"
#include "fixtures/ftp_fixture.h"
#include "fixtures/sftp_server_fixture.h"
#include "fixtures/ssh_harness.h"
#include "net/web_roots.h"
#include "commands/startup.h"
#include "storage/hosts.h"
#include "support/dispatch_harness.h"
#include "transfer/ftp_driver.h"
#include "transfer/manager.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using core::Json;
using fixtures::FtpMode;
using testing_support::DispatchHarness;

namespace {

// The generator is seeded, so a given size and seed always yields the same bytes. Each 32-bit
// output is cut to one char, so the data holds NULs and high bytes as well as text.
std::string random_bytes(std::size_t n, unsigned seed = 5) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The roots the file manager is built with: the compiled-in ones and the fixture's CA, which a
// test may take away again.
class FixtureRoots final : public transfer::FtpsTrust {
 public:
  // The compiled-in bundle comes first, then the fixture CA while it is still enabled. The newline
  // keeps the last PEM block of one from running into the first of the other. The lock pairs with
  // drop_fixture_ca, so a read never sees the flag mid-change.
  std::string roots_pem() const override {
    std::lock_guard lock(mutex_);
    return std::string(net::web_roots_pem()) + "\n" + (with_fixture_ca_ ? fixtures::test_ca().ca_text() : "");
  }
  // Only calls to roots_pem made after this drop the fixture CA; the compiled-in roots are still
  // returned.
  void drop_fixture_ca() {
    std::lock_guard lock(mutex_);
    with_fixture_ca_ = false;
  }

 private:
  mutable std::mutex mutex_;
  // Starts true, so every test trusts the fixture servers' certificates until it drops the CA.
  bool with_fixture_ca_ = true;
};

// Completed, failed and cancelled records all end a wait. A record without a status, or one still
// "running", never does.
bool is_final_record(const Json& m) { return m.contains("status") && m["status"] != "running"; }

// Only the TLS mode is set; every other server option keeps its default.
fixtures::PyFtpdConfig pyftpd(FtpMode mode) {
  fixtures::PyFtpdConfig c;
  c.mode = mode;
  return c;
}

class FtpFilesTest : public ::testing::Test {
 protected:
  // The store is opened on the temporary home, and the app state is built from it with the shared
  // roots_. That state is registered with the harness before any command is dispatched to it.
  void SetUp() override {
    store_ = fixtures::open_store(home_.root());
    state_ = commands::make_app_state(store_, roots_);
    h_.managed().register_app_state(state_);
    local_ = home_.dir("local");
  }

  void TearDown() override {
    // Only ids that connect() recorded are disconnected, and the replies are not checked, so
    // failed connects add nothing here.
    for (const auto& id : connections_) h_.call("disconnect_remote_files", Json{{"connId", id}});
  }

  // The protocol is always Ftps, and implicit picks implicit or explicit TLS. The id returned is
  // the one the store assigned, ready to pass as "hostId".
  std::string save_host(const fixtures::FtpPeer& server, bool implicit, std::optional<std::string> password) {
    models::SaveHostPayload payload;
    payload.label = "ftp files";
    payload.protocol = models::HostProtocol::Ftps;
    payload.host = "127.0.0.1";
    payload.port = server.port();
    payload.username = server.user();
    payload.password = std::move(password);
    payload.ftps_implicit = implicit;
    return store_->save_host(payload).id;
  }

  testing_support::Reply call(const std::string& command, Json args) {
    // Every command is sent as the "main" window with a 90 s limit, which leaves room for
    // multi-megabyte transfers over TLS.
    return h_.call(command, std::move(args), "main", 90s);
  }

  // Returns an empty string when the command fails, so callers can ASSERT on it. A success is
  // recorded for TearDown only after its starting directory is checked to be "/".
  std::string connect(Json args) {
    auto r = call("connect_remote_files", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    if (!r.ok) return "";
    EXPECT_EQ(r.value["initialDir"], "/");
    connections_.push_back(r.value["connId"].get<std::string>());
    return connections_.back();
  }

  // The reply only tells whether the task started. Its progress records arrive on the harness
  // channel passed as onProgress.
  testing_support::Reply start_transfer(const std::string& conn, const std::string& task, const char* direction,
                                        const fs::path& local, const std::string& remote, std::uint64_t channel) {
    return call("start_transfer", Json{{"connId", conn},
                                       {"taskId", task},
                                       {"direction", direction},
                                       {"localPath", local.string()},
                                       {"remotePath", remote},
                                       {"onProgress", DispatchHarness::channel(channel)}});
  }

  // Waits up to 120 s for a final record, then returns every message on the channel in arrival
  // order, the final one included. If none came, the test is marked failed and whatever did arrive
  // is still returned.
  std::vector<Json> finished_records(std::uint64_t channel) {
    auto last = h_.shell().wait_channel(channel, is_final_record, 120s);
    EXPECT_FALSE(last.is_null()) << "no final record on channel " << channel;
    return h_.shell().channel_messages(channel);
  }

  std::vector<std::string> names(const std::string& conn, const std::string& path) {
    // Names come back in the order the server listed them. On failure the list is empty and the
    // failure is already recorded.
    auto r = call("list_remote_dir", Json{{"connId", conn}, {"path", path}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    std::vector<std::string> out;
    if (r.ok)
      for (const auto& e : r.value) out.push_back(e["name"].get<std::string>());
    return out;
  }

  std::optional<std::string> last_connected(const std::string& id) {
    // nullopt also covers an id that no saved host has.
    for (const auto& host : store_->list_hosts())
      if (host.id == id) return host.last_connected_at;
    return std::nullopt;
  }

  fixtures::TempHome home_;
  std::shared_ptr<storage::HostStore> store_;
  // Shared with the app state, so drop_fixture_ca changes what the file manager trusts on its next
  // connect.
  std::shared_ptr<FixtureRoots> roots_ = std::make_shared<FixtureRoots>();
  std::shared_ptr<commands::AppState> state_;
  DispatchHarness h_;
  fs::path local_;
  std::vector<std::string> connections_;
};

using Names = std::vector<std::string>;

TEST_F(FtpFilesTest, a_saved_explicit_tls_host_runs_the_directory_commands_and_transfers) {
  fixtures::PyFtpd server(pyftpd(FtpMode::Explicit));
  auto host = save_host(server, false, server.password());
  auto conn = connect(Json{{"hostId", host}});
  ASSERT_FALSE(conn.empty());
  // A successful connect of a saved host stamps its last-connected time in the store.
  EXPECT_TRUE(last_connected(host).has_value());

  ASSERT_TRUE(call("remote_mkdir", Json{{"connId", conn}, {"path", "/docs"}}).ok);
  ASSERT_TRUE(call("remote_mkdir", Json{{"connId", conn}, {"path", "/docs/inner"}}).ok);
  // Written straight into the server's directory, so the rename below must move a non-empty tree,
  // nested file included.
  std::ofstream(server.local_dir() / "docs" / "inner" / "a.txt") << "a";
  ASSERT_TRUE(call("remote_rename", Json{{"connId", conn}, {"oldPath", "/docs"}, {"newPath", "/papers"}}).ok);
  EXPECT_EQ(names(conn, "/"), (Names{"papers"}));
  EXPECT_EQ(names(conn, "/papers/inner"), (Names{"a.txt"}));

  // Upload: one "running" record at the start, "completed" with every byte at the end.
  std::string content = random_bytes(3 * 1024 * 1024 + 11);
  // 3*1024*1024 + 11 = 3,145,739 bytes, a size that is not a round multiple of any power-of-two
  // buffer.
  std::ofstream(local_ / "up.bin", std::ios::binary) << content;
  ASSERT_TRUE(start_transfer(conn, "up", "upload", local_ / "up.bin", "/papers/up.bin", 1).ok);
  auto up = finished_records(1);
  // At least the starting "running" record and a final one.
  ASSERT_GE(up.size(), 2u);
  EXPECT_EQ(up.front(), (Json{{"taskId", "up"}, {"bytesTransferred", 0}, {"totalBytes", content.size()},
                              {"speedBytesPerSec", 0}, {"status", "running"}, {"error", nullptr}}));
  EXPECT_EQ(up.back()["status"], "completed");
  EXPECT_EQ(up.back()["bytesTransferred"], content.size());
  for (std::size_t i = 0; i + 1 < up.size(); ++i) EXPECT_EQ(up[i]["status"], "running");
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(fixtures::read_text_file(server.local_dir() / "papers" / "up.bin") == content);

  // The local "sub" directory does not exist yet. The download succeeds anyway, so it creates the
  // parent.
  ASSERT_TRUE(start_transfer(conn, "down", "download", local_ / "sub" / "down.bin", "/papers/up.bin", 2).ok);
  auto down = finished_records(2);
  EXPECT_EQ(down.front()["totalBytes"], content.size());
  EXPECT_EQ(down.back()["status"], "completed");
  EXPECT_TRUE(fixtures::read_text_file(local_ / "sub" / "down.bin") == content);
  // Neither the local side nor the server side may keep a staged partial file after a completed
  // transfer.
  EXPECT_TRUE(fixtures::staged_leftovers(local_ / "sub").empty());
  EXPECT_TRUE(fixtures::staged_leftovers(server.local_dir() / "papers").empty());

  // A download that fails before any byte moves: its failure record alone.
  ASSERT_TRUE(start_transfer(conn, "missing", "download", local_ / "m", "/papers/missing", 3).ok);
  auto failed = finished_records(3);
  // Exactly one record: a transfer that fails before its first byte sends no opening "running"
  // record.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["status"], "failed");
  // The failed download must not leave even an empty local file.
  EXPECT_FALSE(fs::exists(local_ / "m"));

  // A line break in a path is refused before anything is sent: no second command reaches the server.
  auto injected = call("remote_mkdir", Json{{"connId", conn}, {"path", "/x\r\nDELE /papers/up.bin"}});
  // The refused path shows up in the message with CR and LF escaped.
  EXPECT_EQ(injected.value, "FTP MKD failed: Remote path contains a line break: \"/x\\r\\nDELE /papers/up.bin\"");
  // The file that the smuggled DELE named is still there.
  EXPECT_TRUE(fs::exists(server.local_dir() / "papers" / "up.bin"));

  // isDir deletes the whole tree: up.bin and inner/a.txt go with it.
  ASSERT_TRUE(call("remote_delete", Json{{"connId", conn}, {"path", "/papers"}, {"isDir", true}}).ok);
  EXPECT_TRUE(names(conn, "/").empty());
  // The chmod is refused for an FTP connection whatever the path.
  EXPECT_TRUE(call("remote_chmod", Json{{"connId", conn}, {"path", "/"}, {"mode", 0755}}).value ==
              "Changing permissions (chmod) is only supported over SFTP");
}

TEST_F(FtpFilesTest, a_cancelled_download_leaves_nothing_and_the_connection_still_lists) {
  fixtures::PyFtpd server(pyftpd(FtpMode::Explicit));
  auto conn = connect(Json{{"hostId", save_host(server, false, server.password())}});
  ASSERT_FALSE(conn.empty());
  std::ofstream(server.local_dir() / "big.bin", std::ios::binary) << random_bytes(4 * 1024 * 1024);

  // With the server paused the download cannot finish, so the duplicate start and the cancel below
  // always find it still active.
  server.pause();
  ASSERT_TRUE(start_transfer(conn, "t", "download", local_ / "big.bin", "/big.bin", 1).ok);
  // A task id stays taken while its transfer runs, even for a different local path.
  EXPECT_EQ(start_transfer(conn, "t", "download", local_ / "other", "/big.bin", 2).value,
            "Transfer task is already active");
  EXPECT_TRUE(call("cancel_transfer", Json{{"taskId", "t"}}).ok);
  server.resume();
  auto records = finished_records(1);
  EXPECT_EQ(records.back()["status"], "cancelled");
  EXPECT_EQ(records.back()["error"], "Transfer cancelled");
  // Cancelling removes the partial local file as well as any staged copy.
  EXPECT_FALSE(fs::exists(local_ / "big.bin"));
  EXPECT_TRUE(fixtures::staged_leftovers(local_).empty());

  // The cancelled data transfer leaves the control connection usable.
  EXPECT_EQ(names(conn, "/"), (Names{"big.bin"}));
  // The id can be reused only once the manager has dropped the cancelled task, which happens some
  // time after its final record.
  ASSERT_TRUE(fixtures::eventually([&] { return !state_->files->transfers()->contains("t"); }));
  ASSERT_TRUE(start_transfer(conn, "t", "download", local_ / "big.bin", "/big.bin", 3).ok);
  EXPECT_EQ(finished_records(3).back()["status"], "completed");
  EXPECT_TRUE(fixtures::read_text_file(local_ / "big.bin") == fixtures::read_text_file(server.local_dir() / "big.bin"));
}

// Server replies as the user reads them: each command's failure is its step, then the server's own
// words; a transfer's failed record carries the same chain.
TEST_F(FtpFilesTest, refusals_reach_the_user_with_the_server_reply) {
  fixtures::PyFtpdConfig config;
  // Renames end in 502 because the server refuses RNTO.
  config.refuse = {"RNTO"};
  // Uploads fail with 552 once 128 KiB has been written.
  config.disk_full_after = 128 * 1024;
  fixtures::PyFtpd server(config);
  fs::create_directories(server.local_dir() / "there");
  std::ofstream(server.local_dir() / "a.txt") << "a";
  // 4 << 20 = 4,194,304 bytes, far past the 131,072-byte limit, so the upload cannot complete.
  std::ofstream(local_ / "big.bin", std::ios::binary) << random_bytes(4 << 20);
  // A quick configuration over plain FTP: no saved host is involved.
  auto conn = connect(Json{{"quickConfig", Json{{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", server.port()},
                                                {"username", server.user()}, {"authType", "password"},
                                                {"password", server.password()}}}});
  struct Case {
    const char* command;
    Json args;
    const char* seen;
  };
  // Each message names the step that failed, then quotes the server. A listing of a missing
  // directory fails at its CWD.
  const std::vector<Case> cases = {
      {"remote_rename", Json{{"oldPath", "/a.txt"}, {"newPath", "/b.txt"}},
       "FTP RENAME failed: FTP server replied: 502 Command not implemented."},
      {"list_remote_dir", Json{{"path", "/missing"}},
       "FTP CWD to /missing failed: FTP server replied: 550 No such file or directory."},
      {"remote_delete", Json{{"path", "/missing.txt"}, {"isDir", false}},
       "FTP DELE failed: FTP server replied: 550 No such file or directory."},
      {"remote_mkdir", Json{{"path", "/there"}}, "FTP MKD failed: FTP server replied: 550 File exists."},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["connId"] = conn;
    auto r = call(c.command, args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.value, c.seen) << c.command;
  }
  ASSERT_TRUE(start_transfer(conn, "full", "upload", local_ / "big.bin", "/big.bin", 7).ok);
  auto records = finished_records(7);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["status"], "failed");
  const std::string error = records.back()["error"].get<std::string>();
  // Searched rather than compared, because the server's reply follows the name of the failing
  // step.
  EXPECT_NE(error.find("FTP server replied: 552 Requested file action aborted: no space left on device."),
            std::string::npos)
      << error;
}

// What the user reads is the step that failed, then the server's own reply or the library's error.
TEST_F(FtpFilesTest, connect_failures_are_the_step_messages_with_their_causes_and_register_nothing) {
  fixtures::PyFtpd explicit_tls(pyftpd(FtpMode::Explicit));
  fixtures::PyFtpd implicit_tls(pyftpd(FtpMode::Implicit));
  fixtures::PyFtpd plain(pyftpd(FtpMode::Plain));
  // ftpsImplicit is added only when one is given, so plain FTP configurations leave it out.
  auto quick = [](const fixtures::FtpPeer& s, const char* protocol, std::optional<bool> implicit, std::string password) {
    Json q{{"protocol", protocol}, {"host", "127.0.0.1"}, {"port", s.port()}, {"username", s.user()},
           {"authType", "password"}, {"password", password}};
    if (implicit) q["ftpsImplicit"] = *implicit;
    return Json{{"quickConfig", q}};
  };
  // Plain and implicit TLS from quick configurations connect too.
  EXPECT_FALSE(connect(quick(plain, "ftp", std::nullopt, plain.password())).empty());
  EXPECT_FALSE(connect(quick(implicit_tls, "ftps", true, implicit_tls.password())).empty());
  // Only the two successful connects are registered. The failures below must leave this count at
  // 2.
  EXPECT_EQ(state_->files->connection_count(), 2u);

  struct Case {
    const char* what;
    Json args;
    const char* error;
  };
  // Each case shows the step that failed, then either the server's reply or the TLS library's
  // error text.
  const std::vector<Case> cases = {
      {"wrong password", quick(explicit_tls, "ftps", false, "nope"),
       "FTPS login failed: FTP server replied: 530 Authentication failed."},
      {"plain FTP login", quick(plain, "ftp", std::nullopt, "nope"),
       "FTP login failed: FTP server replied: 530 Authentication failed."},
      {"TLS against a plain server", quick(plain, "ftps", false, plain.password()),
       "Failed to upgrade FTPS TLS connection: FTP server replied: 500 Command \"AUTH\" not understood."},
      {"implicit TLS against explicit", quick(explicit_tls, "ftps", true, explicit_tls.password()),
       "Failed to connect implicit FTPS server: TLS error: error:0A00010B:SSL routines::wrong version number"},
  };
  for (const auto& c : cases) {
    auto r = call("connect_remote_files", c.args);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.value, c.error) << c.what;
  }

  // Without the test CA only the compiled-in roots are trusted: the fixture's certificate is not.
  roots_->drop_fixture_ca();
  auto untrusted = call("connect_remote_files", Json{{"hostId", save_host(explicit_tls, false, explicit_tls.password())}});
  EXPECT_EQ(untrusted.value,
            "Failed to upgrade FTPS TLS connection: TLS certificate check failed: unable to get local issuer certificate");
  // Neither the failed checks nor the rejected certificate registered a connection.
  EXPECT_EQ(state_->files->connection_count(), 2u);
}

TEST_F(FtpFilesTest, a_cancelled_attempt_ends_the_connect_and_registers_nothing) {
  // The server accepts connections but never answers, so the implicit TLS handshake waits until
  // the attempt is cancelled.
  fixtures::SilentServer silent;
  const std::string attempt = "3e8a1c5d-7b2f-4a6e-9d0c-1f2e3a4b5c6d";
  Json quick{{"protocol", "ftps"}, {"host", "127.0.0.1"}, {"port", silent.port()}, {"username", "u"},
             {"authType", "password"}, {"password", "p"}, {"ftpsImplicit", true}};
  // The connect runs on its own thread, because the dispatcher call blocks until the attempt ends.
  auto connecting = std::async(std::launch::async, [&] {
    return h_.call("connect_remote_files", Json{{"quickConfig", quick}, {"authAttemptId", attempt}}, "main", 90s);
  });
  // The cancel is sent only after the client has reached the server, so it stops a connect that is
  // under way.
  ASSERT_TRUE(silent.wait_for_caller());
  // The attempt id given to connect_remote_files is the one cancelled here.
  ASSERT_TRUE(h_.call("cancel_ssh_attempt", Json{{"id", attempt}}, "main").ok);
  auto r = connecting.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Connection attempt was cancelled");
  EXPECT_EQ(state_->files->connection_count(), 0u);
}

TEST(FtpConnectOptions, follow_the_connect_configuration) {
  models::ResolvedConnectConfig config;
  config.host = "[::1]";
  config.port = 2121;
  // An empty username passes through without an error.
  config.username = "";
  config.protocol = models::HostProtocol::Ftp;
  auto plain = transfer::ftp_connect_options(config, *transfer::compiled_in_ftps_roots());
  EXPECT_EQ(plain.security, transfer::FtpSecurity::Plain);
  EXPECT_EQ(plain.port, 2121);
  EXPECT_EQ(plain.host, "[::1]");  // the client strips the brackets
  // No password in the configuration leaves the option empty.
  EXPECT_FALSE(plain.password);
  // Plain FTP carries no TLS settings at all.
  EXPECT_FALSE(plain.tls);

  config.protocol = models::HostProtocol::Ftps;
  config.password = core::SecretString("pw");
  auto explicit_tls = transfer::ftp_connect_options(config, *transfer::compiled_in_ftps_roots());
  EXPECT_EQ(explicit_tls.security, transfer::FtpSecurity::ExplicitTls);
  EXPECT_EQ(explicit_tls.password, "pw");
  // TLS settings are present for both FTPS modes.
  EXPECT_TRUE(explicit_tls.tls);
  config.ftps_implicit = true;
  // The ftps_implicit flag switches the same Ftps configuration to implicit TLS.
  EXPECT_EQ(transfer::ftp_connect_options(config, *transfer::compiled_in_ftps_roots()).security, transfer::FtpSecurity::ImplicitTls);

  config.protocol = models::HostProtocol::Ssh;
  // An SSH configuration must throw. Reaching ADD_FAILURE means it was accepted.
  try {
    transfer::ftp_connect_options(config, *transfer::compiled_in_ftps_roots());
    ADD_FAILURE() << "an SSH configuration was accepted";
  } catch (const core::Error& e) {
    // Only the outermost message of the error chain is checked.
    EXPECT_EQ(e.outermost(), transfer::kSshNotFtp);
  }
}

}  // namespace
