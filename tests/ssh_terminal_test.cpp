// SSH terminals through the command dispatcher against a real sshd on 127.0.0.1: connect from a
// saved host and from a quick configuration, the status and route-stage sequence, input, resizing,
// the one end status of every way a terminal ends, connect failures and their texts, and the pause
// of a session whose page has fallen behind. The pure parts (end-status rules, signal names, the
// terminal-open failure texts) are driven by tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "core/json.h"
#include "fixtures/ssh_harness.h"
#include "session/auth_prompts.h"
#include "session/local_pty.h"
#include "session/manager.h"
#include "session/ssh_client.h"
#include "commands/startup.h"
#include "storage/hosts.h"
#include "support/dispatch_harness.h"

using namespace std::chrono_literals;
using core::Json;
using testing_support::DispatchHarness;
using testing_support::is_end_status;

namespace {


// A real sshd that accepts the test key, a host store that trusts it, and the dispatcher with an
// AppState over that store; HOME and XDG are fresh for every test.
class SshTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { start(fixtures::SshdConfig{}); }

  void start(fixtures::SshdConfig config, bool trusted = true) {
    key_ = fixtures::generate_key(home_.dir("keys"), "id");
    config.authorized_keys = {key_.public_line};
    server_ = std::make_unique<fixtures::SshdServer>(config);
    store_ = fixtures::open_store(home_.root());
    if (trusted) fixtures::trust(*store_, *server_);
    state_ = commands::make_app_state(store_);
    h_.managed().register_app_state(state_);
  }

  void TearDown() override {
    // Every session's task has ended (its end status is out) before the runtime goes.
    for (const auto& [id, channel] : opened_) h_.call("close_session", Json{{"sessionId", id}});
    for (const auto& [id, channel] : opened_) {
      std::uint64_t ch = channel;
      EXPECT_TRUE(fixtures::eventually([&] {
        for (const auto& m : h_.shell().channel_messages(ch))
          if (is_end_status(m)) return true;
        return false;
      })) << "session " << id << " did not end";
    }
  }

  session::SessionManager& sessions() { return *state_->sessions; }

  Json quick_config() const { return fixtures::quick_key_config(server_->port(), key_.private_key); }

  testing_support::Reply connect(std::uint64_t channel, Json extra, Json cols = 80, Json rows = 24) {
    Json args{{"cols", cols}, {"rows", rows}, {"onEvent", DispatchHarness::channel(channel)}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    auto r = h_.call("connect_ssh", args, "main", 60s);
    if (r.ok && r.value.is_string()) opened_.emplace_back(r.value.get<std::string>(), channel);
    return r;
  }

  std::string connect_quick(std::uint64_t channel, Json cols = 80, Json rows = 24) {
    auto r = connect(channel, Json{{"quickConfig", quick_config()}}, cols, rows);
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value.get<std::string>() : "";
  }

  testing_support::Reply write(const std::string& id, const std::string& text) {
    return h_.call("write_session", Json{{"sessionId", id}, {"data", DispatchHarness::bytes(text)}});
  }

  std::vector<Json> messages(std::uint64_t channel) const { return h_.shell().channel_messages(channel); }

  std::string output(std::uint64_t channel) const {
    return h_.shell().channel_output(channel);
  }

  bool output_has(std::uint64_t channel, const std::string& text) const {
    return fixtures::eventually([&] { return output(channel).find(text) != std::string::npos; }, 30s);
  }

  std::vector<Json> end_statuses(std::uint64_t channel) const {
    std::vector<Json> out;
    for (const auto& m : messages(channel))
      if (is_end_status(m)) out.push_back(m);
    return out;
  }

  // The one end status, taken once the session has left the table (its task has then ended, so no
  // further status can follow).
  Json only_end_status(std::uint64_t channel, const std::string& id) {
    EXPECT_TRUE(fixtures::eventually([&] { return !end_statuses(channel).empty(); }, 30s)) << "no end status";
    EXPECT_TRUE(fixtures::eventually([&] { return !sessions().control(id); })) << "session still in the table";
    auto ends = end_statuses(channel);
    EXPECT_EQ(ends.size(), 1u);
    return ends.empty() ? Json() : ends.back();
  }

  fixtures::TempHome home_;
  fixtures::KeyPair key_;
  std::unique_ptr<fixtures::SshdServer> server_;
  std::shared_ptr<storage::HostStore> store_;
  std::shared_ptr<commands::AppState> state_;
  mutable DispatchHarness h_;
  std::vector<std::pair<std::string, std::uint64_t>> opened_;
};

// "status:connecting", "sshRoute:dns", ... for the messages before the first data.
std::vector<std::string> trace_until_connected(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m["type"] == "status") out.push_back("status:" + m["state"].get<std::string>());
    else if (m["type"] == "sshRoute") out.push_back("sshRoute:" + m["stage"].get<std::string>());
    if (out.back() == "status:connected") break;
  }
  return out;
}

const std::vector<std::string> kDirectConnectTrace = {
    "status:connecting",        "sshRoute:dns",           "sshRoute:tcp",      "sshRoute:handshake",
    "sshRoute:hostKey",         "sshRoute:authentication", "sshRoute:authenticated", "sshRoute:terminal",
    "status:connected"};

TEST_F(SshTerminalTest, quick_config_opens_a_terminal_that_echoes_and_reports_every_stage) {
  auto id = connect_quick(1);
  ASSERT_FALSE(id.empty());
  auto all = messages(1);
  EXPECT_EQ(trace_until_connected(all), kDirectConnectTrace);
  const std::string user = fixtures::test_user().name;
  const std::string port = std::to_string(server_->port());
  EXPECT_EQ(all[0].dump(), Json({{"type", "status"},
                                 {"state", "connecting"},
                                 {"message", "Connecting to " + user + "@127.0.0.1:" + port + "..."}})
                               .dump());
  for (const auto& m : all) {
    if (m["type"] == "sshRoute") {
      EXPECT_EQ(m["host"], "127.0.0.1");
      EXPECT_EQ(m["port"], server_->port());
      EXPECT_EQ(m["hop"], 1);
      EXPECT_EQ(m["total"], 1);
    }
    if (m["type"] == "status" && m["state"] == "connected") {
      EXPECT_EQ(m["message"], user + "@127.0.0.1");
      EXPECT_FALSE(m.contains("retryable"));
    }
  }

  // The command line's own echo does not contain the computed answer.
  ASSERT_TRUE(write(id, "echo tw-$((6*7))-ok\n").ok);
  EXPECT_TRUE(output_has(1, "tw-42-ok"));
  // The terminal is what the shell sees.
  ASSERT_TRUE(write(id, "echo term-$TERM-end\n").ok);
  EXPECT_TRUE(output_has(1, "term-xterm-256color-end"));

  // A quick connection is an SSH session of the table, matched by its endpoint.
  auto quick = models::read_quick_connect_config(quick_config());
  auto live = sessions().get_ssh_session(id, std::nullopt, quick);
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE(live->host_id.has_value());
  EXPECT_TRUE(live->transport_open());
  EXPECT_NE(session::ssh_connection(*live), nullptr);

  ASSERT_TRUE(h_.call("close_session", Json{{"sessionId", id}}).ok);
  auto end = only_end_status(1, id);
  EXPECT_EQ(end.dump(), Json({{"type", "status"}, {"state", "closed"}, {"message", "SSH session closed"}}).dump());
}

TEST_F(SshTerminalTest, saved_host_opens_a_terminal_and_records_the_connection_time) {
  models::SaveHostPayload payload;
  payload.label = "fixture";
  payload.host = "127.0.0.1";
  payload.port = server_->port();
  payload.username = fixtures::test_user().name;
  payload.auth_type = models::AuthType::Key;
  payload.private_key_path = key_.private_key.string();
  payload.default_remote_dir = "/tmp";
  auto saved = store_->save_host(payload);
  ASSERT_FALSE(saved.last_connected_at.has_value());

  // A saved host wins over a quick configuration given with it.
  Json bogus_quick = quick_config();
  bogus_quick["port"] = fixtures::closed_port();
  auto r = connect(2, Json{{"hostId", saved.id}, {"quickConfig", bogus_quick}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto id = r.value.get<std::string>();
  EXPECT_EQ(trace_until_connected(messages(2)), kDirectConnectTrace);

  ASSERT_TRUE(write(id, "echo saved-$((40+2))\n").ok);
  EXPECT_TRUE(output_has(2, "saved-42"));

  auto live = sessions().get_ssh_session(id, saved.id, std::nullopt);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->host_id, saved.id);
  EXPECT_EQ(live->default_remote_dir, "/tmp");
  EXPECT_EQ(live->port, server_->port());

  std::optional<std::string> touched;
  for (const auto& host : store_->list_hosts())
    if (host.id == saved.id) touched = host.last_connected_at;
  EXPECT_TRUE(touched.has_value());
}

TEST_F(SshTerminalTest, terminal_size_follows_connect_and_resize_with_zero_as_one) {
  // Starts at 0 by 0: requested as 1 by 1.
  auto id = connect_quick(3, 0, 0);
  ASSERT_FALSE(id.empty());
  struct Step {
    std::optional<std::pair<int, int>> resize;  // cols, rows
    std::string expected;                       // "rows x cols" as stty prints them
  };
  const std::vector<Step> steps = {
      {std::nullopt, "1x1"},
      {std::make_pair(132, 43), "43x132"},
      {std::make_pair(0, 0), "1x1"},
      {std::make_pair(80, 24), "24x80"},
  };
  int n = 0;
  for (const auto& step : steps) {
    if (step.resize) {
      auto r = h_.call("resize_session",
                       Json{{"sessionId", id}, {"cols", step.resize->first}, {"rows", step.resize->second}});
      ASSERT_TRUE(r.ok) << r.value.dump();
    }
    std::string tag = "sz" + std::to_string(n++);
    ASSERT_TRUE(write(id, "echo " + tag + "-$(stty size | tr ' ' x)-end\n").ok);
    EXPECT_TRUE(output_has(3, tag + "-" + step.expected + "-end")) << tag << " expected " << step.expected;
  }
}

// A pane that refits several times in a row (a split, a dock, a header that changed height) sends
// its sizes one after another with no pause; whatever else the connection is doing meanwhile (a
// metrics exec channel opening on it, output pouring out), the shell ends with the last one.
TEST_F(SshTerminalTest, a_burst_of_resizes_leaves_the_shell_with_the_last_size) {
  auto id = connect_quick(3, 80, 24);
  ASSERT_FALSE(id.empty());
  using Size = std::pair<int, int>;  // cols, rows
  struct Burst {
    std::string name;
    std::vector<Size> sizes;
    std::string busy;  // typed first, so the burst meets a connection with work of its own
    bool sample = false;  // a metrics sample opens and runs an exec channel during the burst
  };
  std::vector<Size> ramp;
  for (int i = 0; i < 40; ++i) ramp.emplace_back(37 + i % 7, 17 + i % 3);
  ramp.emplace_back(37, 18);
  const std::vector<Burst> bursts = {
      {"there and back", {{37, 18}, {37, 17}, {37, 18}}, "", false},
      {"ramp", ramp, "", false},
      {"while a sample runs", {{79, 19}, {37, 19}, {37, 18}, {37, 17}, {37, 18}}, "", true},
      {"while output pours", {{120, 40}, {60, 20}, {37, 17}, {90, 30}, {37, 18}},
       "seq 200000 | tail -c 2000000 >/dev/null; seq 30000\n", true},
  };
  int n = 0;
  for (const auto& burst : bursts) {
    if (!burst.busy.empty()) {
      ASSERT_TRUE(write(id, burst.busy).ok);
    }
    std::thread sampler;
    if (burst.sample) sampler = std::thread([&] { h_.call("sample_server_metrics", Json{{"sessionId", id}}, "main", 30s); });
    for (const auto& [cols, rows] : burst.sizes) {
      auto r = h_.call("resize_session", Json{{"sessionId", id}, {"cols", cols}, {"rows", rows}});
      EXPECT_TRUE(r.ok) << burst.name << ": " << r.value.dump();
    }
    if (sampler.joinable()) sampler.join();
    if (HasFailure()) return;
    const auto [cols, rows] = burst.sizes.back();
    std::string tag = "burst" + std::to_string(n++);
    // The arithmetic keeps the echoed command line from reading as the answer.
    ASSERT_TRUE(write(id, "echo " + tag + "-$((1+1))-$(stty size | tr ' ' x)-end\n").ok);
    std::string answer = tag + "-2-" + std::to_string(rows) + "x" + std::to_string(cols) + "-end";
    EXPECT_TRUE(output_has(3, answer)) << burst.name << ": expected " << answer;
  }
}

TEST_F(SshTerminalTest, the_shell_ending_gives_exactly_one_closed_status_with_its_cause) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"exit 3\n", "Remote shell exited (status 3)"},
      {"exit 0\n", "Remote shell exited (status 0)"},
      {"kill -KILL $$\n", "Remote shell terminated by signal KILL"},
      {"kill -USR2 $$\n", "Remote shell terminated by signal Custom(\"USR2\")"},
  };
  std::uint64_t channel = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto id = connect_quick(channel);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(write(id, c.input).ok);
    auto end = only_end_status(channel, id);
    EXPECT_EQ(end.dump(), Json({{"type", "status"}, {"state", "closed"}, {"message", c.message}}).dump());
    // Nothing follows the end status.
    EXPECT_TRUE(is_end_status(messages(channel).back()));
    EXPECT_FALSE(write(id, "echo late\n").ok);
    ++channel;
  }
}

TEST_F(SshTerminalTest, end_of_file_followed_by_silence_ends_the_session_after_the_grace) {
  auto id = connect_quick(14);
  ASSERT_FALSE(id.empty());
  // The program lets go of the terminal (the server sends end of file) but lives on: no exit
  // status and no close come until it ends, long after the grace.
  ASSERT_TRUE(write(id, "exec sh -c 'exec </dev/null >/dev/null 2>&1; exec sleep 60'\n").ok);
  auto end = only_end_status(14, id);
  EXPECT_EQ(end.dump(),
            Json({{"type", "status"}, {"state", "closed"}, {"message", "The remote SSH channel closed"}}).dump());
}

TEST_F(SshTerminalTest, losing_the_server_gives_one_retryable_error_with_the_disconnect_text) {
  auto id = connect_quick(4);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(write(id, "echo alive-$((1+1))\n").ok);
  ASSERT_TRUE(output_has(4, "alive-2"));
  server_->kill_all();
  // Keystrokes sent while the transport goes away do not turn the end into "Write failed".
  for (int i = 0; i < 20 && sessions().control(id); ++i) {
    write(id, "echo after\n");
    std::this_thread::sleep_for(10ms);
  }
  auto end = only_end_status(4, id);
  EXPECT_EQ(end.dump(), Json({{"type", "status"},
                              {"state", "error"},
                              {"message", "SSH hop 1/1: SSH transport was interrupted"},
                              {"retryable", true}})
                            .dump());
}

TEST_F(SshTerminalTest, closing_while_output_flows_flushes_and_reports_the_close) {
  auto id = connect_quick(5);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(write(id, "while :; do echo flowing-line; done\n").ok);
  ASSERT_TRUE(output_has(5, "flowing-line\r\nflowing-line"));
  ASSERT_TRUE(h_.call("close_session", Json{{"sessionId", id}}).ok);
  auto end = only_end_status(5, id);
  EXPECT_EQ(end["state"], "closed");
  EXPECT_EQ(end["message"], "SSH session closed");
}

// Keys typed one by one reach the transport straight from write_session while the session is
// idle, and through its queue while the server's window or the channel's own buffer is full: the
// remote program must receive every byte, in the order written, across both ways and the switches
// between them.
TEST_F(SshTerminalTest, keys_and_pastes_past_a_full_window_reach_the_remote_whole_and_in_order) {
  auto id = connect_quick(11);
  ASSERT_FALSE(id.empty());
  const auto received = fixtures::test_user().home / ("typed-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::remove(received, ec);
  // Raw mode: every byte goes to the program untouched. It starts reading only after a pause, so
  // the pastes below fill the server's window (2 MiB) and the channel's buffer, and the keys
  // after them queue up.
  ASSERT_TRUE(write(id, "stty raw -echo; echo raw-$((1+1)); sleep 3; exec cat > " + received.string() + "\n").ok);
  ASSERT_TRUE(output_has(11, "raw-2"));
  std::string sent;
  auto send = [&](const std::string& text) {
    auto r = write(id, text);
    ASSERT_TRUE(r.ok) << r.value.dump();
    sent += text;
  };
  for (int i = 0; i < 40; ++i) send(std::string(1, static_cast<char>('a' + i % 26)));
  std::string filler(64 * 1024 - 16, '.');
  for (int i = 0; i < 64; ++i) {
    send("<paste " + std::to_string(i) + ">" + filler);
    send(std::string(1, static_cast<char>('A' + i % 26)));
  }
  for (int i = 0; i < 200; ++i) send("k" + std::to_string(i) + ";");
  ASSERT_TRUE(fixtures::eventually(
      [&] { return std::filesystem::exists(received) && std::filesystem::file_size(received, ec) >= sent.size(); },
      60s))
      << "the remote program got " << std::filesystem::file_size(received, ec) << " of " << sent.size() << " bytes";
  std::ifstream in(received, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes differ first at " << std::distance(got.begin(), std::mismatch(got.begin(), got.end(), sent.begin(), sent.end()).first);
  std::filesystem::remove(received, ec);
}

// Output that arrives after a quiet moment goes to the page from the connection's thread, bursts
// through the session's task: lines printed in both rhythms arrive complete and in order.
TEST_F(SshTerminalTest, output_in_pauses_and_bursts_arrives_complete_and_in_order) {
  auto id = connect_quick(12);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(write(id, "i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo \"n$i.\"; case $i in *7) sleep 0.01;; esac; "
                        "done; echo all-$((2*3))-done\n")
                  .ok);
  ASSERT_TRUE(output_has(12, "all-6-done"));
  std::string out = output(12);
  std::size_t at = 0;
  for (int i = 1; i <= 300; ++i) {
    std::string line = "n" + std::to_string(i) + ".\r\n";
    auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "line " << i << " missing or out of order";
    at = found + line.size();
  }
}

// A burst is held back to go out together: with nothing after it, it still reaches the page once
// due, not with whatever comes next, nor with the connection's next keepalive (put off past the
// wait here).
TEST_F(SshTerminalTest, a_burst_followed_by_silence_reaches_the_page_whole) {
  auto preferences = store_->ssh_preferences();
  preferences.keepalive_seconds = 60;
  store_->save_ssh_preferences(preferences);
  auto id = connect_quick(15);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(write(id, "head -c 6000 /dev/zero | tr '\\0' z; echo burst-$((6*7))-end; exec sleep 120\n").ok);
  ASSERT_TRUE(output_has(15, "burst-42-end"));
  EXPECT_NE(output(15).find(std::string(6000, 'z') + "burst-42-end"), std::string::npos);
}

// Echoes that go straight from the connection's thread stop before the session's end status: the
// status is the last message however keys and the close cross.
TEST_F(SshTerminalTest, echoes_of_keys_typed_while_closing_never_follow_the_end_status) {
  auto id = connect_quick(13);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(write(id, "exec cat\n").ok);
  std::atomic<bool> typing{true};
  std::thread typist([&] {
    while (typing) {
      write(id, "x");  // fails once the session is gone
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(output_has(13, "xxx"));
  ASSERT_TRUE(h_.call("close_session", Json{{"sessionId", id}}).ok);
  auto end = only_end_status(13, id);
  std::this_thread::sleep_for(300ms);
  typing = false;
  typist.join();
  auto all = messages(13);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().dump(), end.dump());
}

TEST_F(SshTerminalTest, argument_failures_come_before_anything_is_sent) {
  auto r = connect(6, Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Either hostId or quickConfig must be provided");
  EXPECT_TRUE(messages(6).empty());

  r = connect(7, Json{{"quickConfig", quick_config()}, {"authAttemptId", "not-a-uuid"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Invalid connection attempt ID");
  EXPECT_TRUE(messages(7).empty());

  r = connect(8, Json{{"hostId", "00000000-0000-4000-8000-000000000000"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Host not found");
  EXPECT_TRUE(messages(8).empty());
  EXPECT_EQ(sessions().size(), 0u);
}

TEST_F(SshTerminalTest, network_failures_are_marked_transient_and_authentication_failures_are_not) {
  Json unreachable = quick_config();
  unreachable["port"] = fixtures::closed_port();
  auto r = connect(9, Json{{"quickConfig", unreachable}});
  ASSERT_FALSE(r.ok);
  const std::string transient_prefix = "SSH_TRANSIENT_CONNECT:SSH hop 1/1 (127.0.0.1:" +
                                       std::to_string(unreachable["port"].get<int>()) + "): TCP connection";
  EXPECT_EQ(r.value.get<std::string>().rfind(transient_prefix, 0), 0u) << r.value.dump();
  // "connecting" and the stages reached stay the last messages.
  auto all = messages(9);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()["state"], "connecting");
  for (const auto& m : all) EXPECT_FALSE(is_end_status(m)) << m.dump();

  Json wrong_password = quick_config();
  wrong_password["authType"] = "password";
  wrong_password["privateKeyPath"] = nullptr;
  wrong_password["password"] = "not-the-password";
  r = connect(10, Json{{"quickConfig", wrong_password}});
  ASSERT_FALSE(r.ok);
  auto text = r.value.get<std::string>();
  EXPECT_EQ(text.rfind("SSH hop 1/1 (127.0.0.1:" + std::to_string(server_->port()) + "): SSH authentication", 0), 0u)
      << text;
  // The password is never part of the text.
  EXPECT_EQ(text.find("not-the-password"), std::string::npos);
  EXPECT_EQ(sessions().size(), 0u);
}

TEST_F(SshTerminalTest, a_cancelled_attempt_leaves_no_session_behind) {
  server_->pause();
  const std::string attempt = "4a0f8d4e-2b1c-4c6e-9d7a-0123456789ab";
  std::promise<testing_support::Reply> reply;
  auto result = reply.get_future();
  std::thread caller([&] {
    reply.set_value(connect(11, Json{{"quickConfig", quick_config()}, {"authAttemptId", attempt}}));
  });
  ASSERT_TRUE(fixtures::eventually([&] { return state_->prompts->active_attempts() == 1; }));
  ASSERT_TRUE(h_.call("cancel_ssh_attempt", Json{{"id", attempt}}).ok);
  auto r = result.get();
  caller.join();
  server_->resume();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Connection attempt was cancelled");
  EXPECT_EQ(sessions().size(), 0u);
  EXPECT_EQ(state_->prompts->active_attempts(), 0u);
}

class UntrustedServerTest : public SshTerminalTest {
 protected:
  void SetUp() override { start(fixtures::SshdConfig{}, /*trusted=*/false); }
};

TEST_F(UntrustedServerTest, an_unknown_host_key_fails_with_the_challenge_json) {
  auto r = connect(12, Json{{"quickConfig", quick_config()}});
  ASSERT_FALSE(r.ok);
  auto text = r.value.get<std::string>();
  const std::string prefix = "HOST_KEY_CHALLENGE:";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  auto challenge = Json::parse(text.substr(prefix.size()));
  EXPECT_EQ(challenge["status"], "unknown");
  EXPECT_EQ(challenge["hostPort"], "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(challenge["fingerprint"], server_->host_key().fingerprint);
  EXPECT_TRUE(challenge["expectedFingerprint"].is_null());
  EXPECT_EQ(sessions().size(), 0u);
  // The channel saw the connect up to the host-key stage, and no terminal.
  auto trace = trace_until_connected(messages(12));
  EXPECT_EQ(trace.front(), "status:connecting");
  EXPECT_EQ(trace.back(), "sshRoute:hostKey");
}

class NoTtyServerTest : public SshTerminalTest {
 protected:
  void SetUp() override {
    fixtures::SshdConfig config;
    config.extra_lines = {"PermitTTY no"};
    start(config);
  }
};

TEST_F(NoTtyServerTest, a_refused_terminal_request_fails_the_connect) {
  auto r = connect(13, Json{{"quickConfig", quick_config()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Remote server rejected PTY request");
  EXPECT_EQ(sessions().size(), 0u);
  auto trace = trace_until_connected(messages(13));
  EXPECT_EQ(trace.back(), "sshRoute:terminal");
}

// ---- the page falling behind ---------------------------------------------------------------

// A page that reports a backlog the test sets, and counts the terminal bytes it is given.
// Takes payloads whole, as the window's outbox does: 32 MiB as a node per byte would cost the test
// far more than the flow it checks.
class BacklogSink final : public bridge::ChannelSink {
 public:
  bool send(core::Json message) override {
    if (message["type"] == "data") bytes_ += message["bytes"].get_binary().size();
    else if (is_end_status(message)) ended_ = true;
    return true;
  }
  bool takes_byte_values() const override { return true; }
  std::size_t backlog_bytes() const override { return backlog_; }
  std::atomic<std::size_t> backlog_{0};
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> ended_{false};
};

class BacklogShell final : public bridge::Shell {
 public:
  std::shared_ptr<BacklogSink> sink = std::make_shared<BacklogSink>();
  std::shared_ptr<bridge::ChannelSink> open_channel(const std::string&, std::uint64_t) override { return sink; }
  void emit_to(const std::string&, const std::string&, const core::Json&) override {}
  void show_main_window() override {}
};

Json call(commands::Dispatcher& d, const std::string& cmd, Json args) {
  auto promise = std::make_shared<std::promise<Json>>();
  auto future = promise->get_future();
  d.dispatch({cmd, std::move(args), "main"}, [promise](bool ok, Json v) { promise->set_value(ok ? v : Json{{"err", v}}); });
  return future.get();
}

TEST_F(SshTerminalTest, a_page_that_falls_behind_pauses_the_remote_output_until_it_catches_up) {
  core::Runtime runtime(2, 1);
  commands::ManagedState managed;
  BacklogShell shell;
  commands::Dispatcher dispatcher(commands::Context{runtime, managed, shell});
  managed.register_app_state(state_);

  auto id = call(dispatcher, "connect_ssh", Json{{"quickConfig", quick_config()}, {"cols", 80}, {"rows", 24},
                                                 {"onEvent", DispatchHarness::channel(1)}});
  ASSERT_TRUE(id.is_string()) << id.dump();

  const std::size_t total = std::size_t{32} << 20;
  const auto marker = fixtures::test_user().home / ("flow-done-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::remove(marker, ec);
  shell.sink->backlog_ = session::kPageBacklogLimit + 1;
  auto before = shell.sink->bytes_.load();
  call(dispatcher, "write_session",
       Json{{"sessionId", id}, {"data", DispatchHarness::bytes("head -c " + std::to_string(total) + " /dev/zero; touch " +
                                                   marker.string() + "\n")}});
  // Whatever the machine's speed, the remote writer cannot finish while nothing is read.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_LT(shell.sink->bytes_.load() - before, total / 4);

  shell.sink->backlog_ = 0;
  EXPECT_TRUE(fixtures::eventually([&] { return std::filesystem::exists(marker); }, 60s));
  EXPECT_TRUE(fixtures::eventually([&] { return shell.sink->bytes_.load() - before >= total; }, 60s));
  call(dispatcher, "close_session", Json{{"sessionId", id}});
  // The session's task runs on this test's runtime: it must have ended before the runtime goes.
  EXPECT_TRUE(fixtures::eventually([&] { return shell.sink->ended_.load(); }));
  std::filesystem::remove(marker, ec);
}

// ---- pure rules ------------------------------------------------------------------------------

TEST(TerminalEndStatus, first_applicable_rule_decides) {
  using session::TerminalEndReason;
  struct Case {
    const char* name;
    session::TerminalEndFacts facts;
    std::string state;
    std::string message;
    std::optional<bool> retryable;
  };
  auto facts = [](TerminalEndReason reason) {
    session::TerminalEndFacts f;
    f.reason = reason;
    f.disconnect = {"SSH hop 1/1: SSH keepalive timed out waiting for the server", true};
    return f;
  };
  std::vector<Case> cases;
  {
    auto f = facts(TerminalEndReason::ChannelGone);
    f.stop_signalled = true;
    f.error_message = "TMUX_ATTACH_FAILED: tmux exited with status 1";
    cases.push_back({"stop signal beats everything", f, "closed", "SSH session closed", std::nullopt});
  }
  {
    auto f = facts(TerminalEndReason::StopRequested);
    f.closed_message = "Remote shell exited (status 0)";
    cases.push_back({"stop reason beats the exit status", f, "closed", "SSH session closed", std::nullopt});
  }
  {
    auto f = facts(TerminalEndReason::ChannelClosed);
    f.error_message = "TMUX_UNAVAILABLE: tmux is unavailable on the remote host";
    f.closed_message = "Detached from tmux";
    cases.push_back({"error text beats closed text", f, "error", *f.error_message, std::nullopt});
  }
  {
    auto f = facts(TerminalEndReason::ChannelGone);
    f.closed_message = "Remote shell exited (status 2)";
    cases.push_back({"exit status beats transport loss", f, "closed", *f.closed_message, std::nullopt});
  }
  {
    auto f = facts(TerminalEndReason::InputFailed);
    f.input_error = "Write failed: SSH channel is closed";
    cases.push_back({"input failure", f, "error", *f.input_error, std::nullopt});
  }
  cases.push_back({"transport loss of a shell is retryable", facts(TerminalEndReason::ChannelGone), "error",
                   "SSH hop 1/1: SSH keepalive timed out waiting for the server", true});
  {
    auto f = facts(TerminalEndReason::ChannelGone);
    f.tmux = true;
    cases.push_back({"transport loss of tmux is not offered again", f, "error",
                     "SSH hop 1/1: SSH keepalive timed out waiting for the server", std::nullopt});
  }
  {
    auto f = facts(TerminalEndReason::ChannelGone);
    f.disconnect = {"SSH hop 2/2: Server disconnected (ProtocolError)", false};
    cases.push_back({"a final disconnect carries no retry flag", f, "error",
                     "SSH hop 2/2: Server disconnected (ProtocolError)", std::nullopt});
  }
  {
    auto f = facts(TerminalEndReason::ChannelGone);
    f.eof_received = true;
    cases.push_back({"transport loss after end of file", f, "closed", "The remote SSH channel closed", std::nullopt});
  }
  cases.push_back({"channel closed", facts(TerminalEndReason::ChannelClosed), "closed", "The remote SSH channel closed",
                   std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto end = session::terminal_end_status(c.facts);
    EXPECT_EQ(end.state, c.state);
    EXPECT_EQ(end.message, c.message);
    EXPECT_EQ(end.retryable, c.retryable);
  }
}

TEST(TerminalEndStatus, exit_statuses_and_signals_read_by_kind_of_terminal) {
  struct Case {
    std::uint32_t status;
    bool tmux;
    std::optional<std::string> closed;
    std::optional<std::string> error;
  };
  const std::vector<Case> statuses = {
      {0, false, "Remote shell exited (status 0)", std::nullopt},
      {2, false, "Remote shell exited (status 2)", std::nullopt},
      {127, false, "Remote shell exited (status 127)", std::nullopt},
      {4294967295u, false, "Remote shell exited (status 4294967295)", std::nullopt},
      {0, true, "Detached from tmux", std::nullopt},
      {127, true, std::nullopt, "TMUX_UNAVAILABLE: tmux is unavailable on the remote host"},
      {1, true, std::nullopt, "TMUX_ATTACH_FAILED: tmux exited with status 1"},
  };
  for (const auto& c : statuses) {
    auto out = session::exit_status_outcome(c.status, c.tmux);
    EXPECT_EQ(out.closed_message, c.closed) << c.status << " tmux " << c.tmux;
    EXPECT_EQ(out.error_message, c.error) << c.status << " tmux " << c.tmux;
  }
  auto shell = session::exit_signal_outcome("KILL", false);
  EXPECT_EQ(shell.closed_message, "Remote shell terminated by signal KILL");
  EXPECT_FALSE(shell.error_message);
  auto tmux = session::exit_signal_outcome("TERM", true);
  EXPECT_EQ(tmux.error_message, "TMUX_ATTACH_FAILED: tmux terminated by signal TERM");
  EXPECT_FALSE(tmux.closed_message);
}

TEST(TerminalEndStatus, signal_names_known_or_custom_with_escapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABRT", "ABRT"}, {"ALRM", "ALRM"}, {"FPE", "FPE"},   {"HUP", "HUP"},   {"ILL", "ILL"},   {"INT", "INT"},
      {"KILL", "KILL"}, {"PIPE", "PIPE"}, {"QUIT", "QUIT"}, {"SEGV", "SEGV"}, {"TERM", "TERM"}, {"USR1", "USR1"},
      {"USR2", "Custom(\"USR2\")"},
      {"SIGKILL", "Custom(\"SIGKILL\")"},
      {"kill", "Custom(\"kill\")"},
      {"", "Custom(\"\")"},
      {"A\"B\\C\nD\x01", "Custom(\"A\\\"B\\\\C\\nD\\u{1}\")"},
  };
  for (const auto& [signal, text] : cases) EXPECT_EQ(session::exit_signal_text(signal), text) << signal;
}

TEST(TerminalOpenFailure, a_refused_channel_reads_as_the_opening_that_failed) {
  using session::TerminalOpener;
  const std::string at = "SSH hop 2/2 (example.net:2222)";
  struct Case {
    std::string library;
    TerminalOpener opener;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"SSH session channel was refused: Channel opening failure: channel 43 error (2) open failed",
       TerminalOpener::Connect,
       {at + ": Opening terminal channel failed: Channel opening failure: channel 43 error (2) open failed"}},
      {"SSH session channel was refused: Channel opening failure: channel 43 error (2) open failed",
       TerminalOpener::TmuxAttach,
       {"Failed to open the tmux terminal channel", "Channel opening failure: channel 43 error (2) open failed"}},
      {"Could not create SSH channel: out of memory", TerminalOpener::Connect,
       {at + ": Opening terminal channel failed: out of memory"}},
      {"SSH connection is closed", TerminalOpener::Connect,
       {at + ": Opening terminal channel failed: SSH connection is closed"}},
      {"SSH connection is closed", TerminalOpener::TmuxAttach,
       {"Failed to open the tmux terminal channel", "SSH connection is closed"}},
  };
  for (const auto& c : cases) {
    auto error = session::terminal_channel_failure(c.library, c.opener, at);
    EXPECT_EQ(error.messages(), c.chain) << c.library;
  }
}

TEST(ConnectFailureText, transient_failures_get_the_prefix_and_challenges_pass_through) {
  auto transient = core::Error("SSH hop 1/1 (h:22): TCP connection failed: Connection refused").with_kind("TransientSshConnect");
  EXPECT_EQ(session::connect_failure_text(transient),
            "SSH_TRANSIENT_CONNECT:SSH hop 1/1 (h:22): TCP connection failed: Connection refused");
  auto challenge = core::Error("HostKeyChallenge", "HOST_KEY_CHALLENGE:{\"status\":\"unknown\"}");
  EXPECT_EQ(session::connect_failure_text(challenge), "HOST_KEY_CHALLENGE:{\"status\":\"unknown\"}");
  auto plain = core::Error("cause").context("SSH hop 1/1 (h:22): SSH authentication failed: cause");
  EXPECT_EQ(session::connect_failure_text(plain), "SSH hop 1/1 (h:22): SSH authentication failed: cause");
}

}  // namespace
