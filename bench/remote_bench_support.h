#pragma once
// What the remote-access benchmarks share: test files (bench_files.h) handed to the test user, our
// SFTP transfers and listings through the real dispatcher, and an exec of `true` on a connection.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.h"
#include "fixtures/ssh_harness.h"
#include "fixtures/sshd_fixture.h"
#include "ssh/connection.h"
#include "support/dispatch_harness.h"

namespace bench {

namespace fs = std::filesystem;

// Hands a tree to the test user, so that the servers' sessions may write there.
inline void give_to(const fs::path& p, const fixtures::TestUser& user) {
  struct passwd* pw = ::getpwnam(user.name.c_str());
  if (!pw) return;
  for (const auto& entry : fs::recursive_directory_iterator(p)) (void)::lchown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
  (void)::lchown(p.c_str(), pw->pw_uid, pw->pw_gid);
}

// Opens a remote-files connection to a fixture server on 127.0.0.1 as the test user; gives its id,
// or "" (with the failure on stderr).
inline std::string connect_files(testing_support::DispatchHarness& h, std::uint16_t port, const fs::path& key) {
  auto connected = h.call("connect_remote_files", core::Json{{"quickConfig", fixtures::quick_key_config(port, key)}},
                          "main", std::chrono::seconds(60));
  if (!connected.ok) {
    std::fprintf(stderr, "connect_remote_files failed: %s\n", connected.value.dump().c_str());
    return "";
  }
  return connected.value["connId"].get<std::string>();
}

// Transfers and listings of one remote-files connection, as the page starts them.
class OurFiles {
 public:
  using Clock = std::chrono::steady_clock;
  OurFiles(testing_support::DispatchHarness& h, std::string conn) : h_(h), conn_(std::move(conn)) {}

  // Later calls go to another connection of the same harness; task and channel numbers go on.
  void use(std::string conn) { conn_ = std::move(conn); }

  // Seconds from start_transfer to its final record; -1 when it did not complete.
  double transfer(const char* direction, const fs::path& local, const fs::path& remote) {
    using core::Json;
    std::uint64_t channel = next_channel_++;
    auto start = Clock::now();
    auto r = h_.call("start_transfer", Json{{"connId", conn_},
                                            {"taskId", "bench-" + std::to_string(channel)},
                                            {"direction", direction},
                                            {"localPath", local.string()},
                                            {"remotePath", remote.string()},
                                            {"onProgress", testing_support::DispatchHarness::channel(channel)}});
    if (!r.ok) {
      std::fprintf(stderr, "start_transfer failed: %s\n", r.value.dump().c_str());
      return -1;
    }
    auto last = h_.shell().wait_channel(
        channel, [](const Json& m) { return m["status"] != "running"; }, std::chrono::seconds(600));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (last.is_null() || last["status"] != "completed") {
      std::fprintf(stderr, "transfer ended: %s\n", last.dump().c_str());
      return -1;
    }
    return took;
  }

  // Seconds for list_remote_dir; `entries` gets the number listed.
  double list(const fs::path& dir, std::size_t& entries) {
    auto start = Clock::now();
    auto r = h_.call("list_remote_dir", core::Json{{"connId", conn_}, {"path", dir.string()}}, "main",
                     std::chrono::seconds(120));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    entries = r.ok ? r.value.size() : 0;
    return took;
  }

 private:
  testing_support::DispatchHarness& h_;
  std::string conn_;
  std::uint64_t next_channel_ = 1;
};

// Runs `true` on a new session channel of the connection, to its end.
inline asio::awaitable<void> run_true(std::shared_ptr<ssh::SshConnection> connection) {
  ssh::SessionChannelRequest request;
  request.start = ssh::SessionChannelRequest::Start::Exec;
  request.command = "true";
  auto channel = co_await connection->open_session(request);
  for (;;) {
    auto event = co_await channel->read();
    if (ssh::is_final_event(event)) break;
  }
}

}  // namespace bench
