// The start of an SSH terminal against a hostile server of our own (libssh's server side): the
// session channel's opening and the pty and shell (or tmux attach) requests answered late, never,
// with a refusal, by closing the channel or the connection instead, or after output; each way
// reads as its own failure text, and output sent before an acknowledgement reaches the session's
// output in order, the first of it before "connected". Limits are shortened for the test; the
// connect path uses the production ones (10 s for the channel and each acknowledgement, 20 s for
// the whole start).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "fixtures/ssh_harness.h"
#include "fixtures/ssh_stub_server.h"
#include "session/output.h"
#include "session/ssh_client.h"
#include "ssh/connection.h"
#include "storage/hosts.h"

using namespace std::chrono_literals;
using fixtures::StubAnswer;
using fixtures::StubScript;
using Kind = fixtures::StubAnswer::Kind;

namespace {

// Records what the session's output sends: "status:<state>" and "data:<text>".
class Recorder final : public bridge::ChannelSink {
 public:
  bool send(core::Json message) override {
    std::lock_guard lock(mutex_);
    if (message["type"] == "status") {
      entries_.push_back("status:" + message["state"].get<std::string>());
    } else if (message["type"] == "data") {
      std::string text;
      for (const auto& b : message["bytes"]) text.push_back(static_cast<char>(b.get<int>()));
      // Pieces of output next to each other are one entry: how they were coalesced is not the point.
      if (!entries_.empty() && entries_.back().rfind("data:", 0) == 0) entries_.back() += text;
      else entries_.push_back("data:" + text);
    }
    return true;
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class TerminalStartTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::string error;  // the whole chain, joined by ": "; empty on success
    std::vector<std::string> output;
    std::vector<std::string> requests;
    std::string location;  // the hop's location text
  };

  // A fresh folder per server: each makes its own host key.
  std::filesystem::path next_dir() { return home_.dir("stub" + std::to_string(++servers_)); }

  models::ResolvedConnectConfig hop(std::uint16_t port) const {
    models::ResolvedConnectConfig config;
    config.protocol = models::HostProtocol::Ssh;
    config.host = "127.0.0.1";
    config.port = port;
    config.username = "stub";
    config.auth_type = models::AuthType::Password;
    config.password = core::SecretString("anything");
    return config;
  }

  // The whole terminal connect (route, channel, start) against a stub with this script.
  Outcome connect(const StubScript& script, session::TerminalLimits limits) {
    fixtures::SshStubServer server(next_dir(), script);
    auto store = fixtures::open_store(next_dir());
    fixtures::trust(*store, server);
    auto recorder = std::make_shared<Recorder>();
    session::SshConnectParams params;
    params.config = hop(server.port());
    params.channel = bridge::Channel(recorder);
    params.terminal_limits = limits;
    Outcome out;
    try {
      auto parts = runner_.run(session::open_ssh_terminal(std::move(params), store));
      EXPECT_TRUE(parts.has_value());
      // Ending the session's task: its stop is sent and it reports its end.
      if (parts) parts->shutdown.send();
      EXPECT_TRUE(fixtures::eventually([&] {
        auto entries = recorder->entries();
        return !entries.empty() && entries.back() == "status:closed";
      }));
    } catch (const core::Error& e) {
      out.error = e.joined(": ");
    }
    out.output = recorder->entries();
    out.requests = server.requests();
    out.location = "SSH hop 1/1 (127.0.0.1:" + std::to_string(server.port()) + ")";
    return out;
  }

  fixtures::TempHome home_;
  fixtures::CoroRunner runner_;
  int servers_ = 0;
};

const session::TerminalLimits kShort{4s, 12s, 4s};

TEST_F(TerminalStartTest, each_way_a_start_can_fail_reads_as_its_own_text) {
  struct Case {
    const char* name;
    StubScript script;
    std::string error;  // "{at}" stands for the hop's location; a text ending in ": " is a prefix
    std::vector<std::string> requests;
  };
  auto with = [](StubAnswer StubScript::*slot, StubAnswer answer) {
    StubScript s;
    s.*slot = answer;
    return s;
  };
  const std::vector<Case> cases{
      {"channel never confirmed", with(&StubScript::open, {Kind::Never}), "{at}: Opening terminal channel timed out",
       {"open"}},
      {"channel refused", with(&StubScript::open, {Kind::Refuse}), "{at}: Opening terminal channel failed: ", {"open"}},
      {"pty never answered", with(&StubScript::pty, {Kind::Never}),
       "Timed out waiting for PTY acknowledgement: deadline has elapsed", {"open", "pty-req"}},
      {"pty refused", with(&StubScript::pty, {Kind::Refuse}), "Remote server rejected PTY request", {"open", "pty-req"}},
      {"channel closed instead of the pty answer", with(&StubScript::pty, {Kind::CloseChannel}),
       "Channel closed during PTY", {"open", "pty-req"}},
      {"connection dropped instead of the pty answer", with(&StubScript::pty, {Kind::DropConnection}),
       "Channel ended before PTY acknowledgement", {"open", "pty-req"}},
      {"shell never answered", with(&StubScript::start, {Kind::Never}),
       "Timed out waiting for shell acknowledgement: deadline has elapsed", {"open", "pty-req", "shell"}},
      {"shell refused", with(&StubScript::start, {Kind::Refuse}), "Remote server rejected shell request",
       {"open", "pty-req", "shell"}},
      {"channel closed instead of the shell answer", with(&StubScript::start, {Kind::CloseChannel}),
       "Channel closed during shell", {"open", "pty-req", "shell"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = connect(c.script, kShort);
    std::string want = c.error;
    if (auto at = want.find("{at}"); at != std::string::npos) want.replace(at, 4, out.location);
    if (want.ends_with(": ")) {
      EXPECT_EQ(out.error.substr(0, want.size()), want);
    } else {
      EXPECT_EQ(out.error, want);
    }
    EXPECT_EQ(out.requests, c.requests);
    // A terminal that did not start never reports "connected".
    for (const auto& e : out.output) EXPECT_NE(e, "status:connected");
  }
}

// A connection that ends while its client is busy taking output (the server streams a lot before
// dropping instead of answering): the packet that ends it may be read by the call that collects the
// request's answer rather than by the wait for the socket. Either way the start reads as the lost
// connection, never as a refusal carrying the connection's end text. Several rounds, since which
// read meets the end is up to the machine.
TEST_F(TerminalStartTest, a_connection_lost_amid_output_reads_as_lost_whichever_read_meets_its_end) {
  StubScript script;
  script.pty = {Kind::DropConnection, 0ms, std::string(512 * 1024, 'x')};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto out = connect(script, kShort);
    EXPECT_EQ(out.error, "Channel ended before PTY acknowledgement");
    EXPECT_EQ(out.requests, (std::vector<std::string>{"open", "pty-req"}));
  }
}

// Both acknowledgements come, each within its own limit, but not both within the whole start's.
TEST_F(TerminalStartTest, the_whole_start_has_its_own_limit) {
  StubScript script;
  script.pty = {Kind::Accept, 3s};
  script.start = {Kind::Accept, 6s};
  auto out = connect(script, session::TerminalLimits{4s, 5s, 8s});
  EXPECT_EQ(out.error, "Timed out starting the remote terminal: deadline has elapsed");
}

// Output sent before the pty's and the shell's acknowledgements is neither lost nor reordered: it
// goes to the session's output as it comes, so its first piece reaches the page before
// "connected", and everything stays whole and in order. (Output the server sends right after an
// answer may arrive in the same read as the answer and then comes before "connected" too.)
TEST_F(TerminalStartTest, output_before_the_acknowledgements_comes_first_and_in_order) {
  StubScript script;
  script.pty = {Kind::Accept, 0ms, "motd-1|"};
  script.start = {Kind::Accept, 200ms, "motd-2|"};
  script.output_after_start = "prompt$ ";
  auto out = connect(script, session::TerminalLimits{});
  ASSERT_EQ(out.error, "");
  ASSERT_GE(out.output.size(), 4u);
  EXPECT_EQ(out.output.front(), "status:connecting");
  EXPECT_EQ(out.output.back(), "status:closed");
  std::string before_connected, data;
  int connected = 0;
  for (const auto& e : out.output) {
    if (e == "status:connected") ++connected;
    if (e.rfind("data:", 0) != 0) continue;
    data += e.substr(5);
    if (connected == 0) before_connected += e.substr(5);
  }
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(data, "motd-1|motd-2|prompt$ ");
  // The first piece goes out at once; bytes the output still holds when "connected" is sent follow
  // it, in order.
  EXPECT_EQ(before_connected.substr(0, 7), "motd-1|");
  EXPECT_EQ(out.requests, (std::vector<std::string>{"open", "pty-req", "shell"}));
}

// The tmux attach opens its channel and starts its command the same way, with its own texts.
TEST_F(TerminalStartTest, tmux_attach_channel_and_command_read_as_tmux) {
  auto attach = [&](const StubScript& script) {
    fixtures::SshStubServer server(next_dir(), script);
    auto store = fixtures::open_store(next_dir());
    fixtures::trust(*store, server);
    auto recorder = std::make_shared<Recorder>();
    std::string error;
    try {
      auto connection = runner_.run(ssh::connect_ssh_route(hop(server.port()), store, {}, nullptr, nullptr));
      auto channel = runner_.run(session::open_terminal_channel(*connection, session::TerminalOpener::TmuxAttach, "", 4s));
      auto start = [](std::shared_ptr<ssh::SshChannel> channel, std::shared_ptr<Recorder> recorder) -> asio::awaitable<void> {
        // Arguments are named before the co_await: g++ 12 may destroy temporaries of the awaited
        // expression twice.
        session::SessionOutput output{bridge::Channel(recorder)};
        session::TerminalRequest request{80, 24, "exec tmux attach-session -t '$7'"};
        auto starting = session::request_terminal(channel, output, std::move(request), kShort);
        co_await std::move(starting);
      };
      runner_.run(start(channel, recorder));
    } catch (const core::Error& e) {
      error = e.joined(": ");
    }
    return std::make_pair(error, server.requests());
  };
  StubScript late;
  late.open = {Kind::Never};
  EXPECT_EQ(attach(late).first, "Timed out opening the tmux terminal channel: deadline has elapsed");
  StubScript refused;
  refused.open = {Kind::Refuse};
  EXPECT_EQ(attach(refused).first.rfind("Failed to open the tmux terminal channel: ", 0), 0u);
  StubScript rejected;
  rejected.start = {Kind::Refuse};
  auto [error, requests] = attach(rejected);
  EXPECT_EQ(error, "Remote server rejected tmux attach request");
  EXPECT_EQ(requests, (std::vector<std::string>{"open", "pty-req", "exec:exec tmux attach-session -t '$7'"}));
  StubScript silent;
  silent.start = {Kind::Never};
  EXPECT_EQ(attach(silent).first, "Timed out waiting for tmux attach acknowledgement: deadline has elapsed");
}

}  // namespace
