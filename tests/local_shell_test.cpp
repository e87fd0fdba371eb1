// Local shells on a real pseudo-terminal with a real /bin/sh, driven through the command dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <memory>
#include <string>
#include <thread>


#include <asio/co_spawn.hpp>

#include "commands/app_state.h"
#include "core/env.h"
#include "core/error.h"
#include "session/local_pty.h"
#include "session/manager.h"
#include "session/auth_prompts.h"
#include "storage/hosts.h"
#include "support/dispatch_harness.h"
#include "transfer/manager.h"

using namespace std::chrono_literals;
using core::Json;
using testing_support::DispatchHarness;
namespace fs = std::filesystem;

namespace {

// Waits for a condition another thread brings about (no timing is asserted).
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A fresh HOME and XDG directories, and a plain POSIX shell, for every test.
class LocalShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-shell-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::path(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_);
    for (const char* d : {"data", "config", "cache", "runtime"}) fs::create_directories(root_ / d);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("ENV");
    sessions_ = std::make_shared<session::SessionManager>();
    h_.managed().register_app_state(std::make_shared<commands::AppState>(storage::HostStore::open(root_ / "store"), sessions_,
                                        std::make_shared<transfer::FileManager>(transfer::compiled_in_ftps_roots()),
                                        std::make_shared<session::AuthPrompts>()));
  }

  void TearDown() override {
    // No shell of ours outlives its test. Leaving the table is not the end: the session's task
    // still ends and reaps the shell on the runtime, and its reader and writer threads ring the
    // task's doorbell meanwhile. The runtime goes with the harness, so every task must have sent
    // its end status first, or a late ring reaches a timer of the destroyed runtime.
    for (const auto& [id, channel] : opened_) {
      h_.call("close_session", Json{{"sessionId", id}});
      EXPECT_TRUE(eventually([&, &id = id] { return !sessions_->control(id); }));
    }
    for (const auto& [id, channel] : opened_)
      EXPECT_FALSE(h_.shell().wait_channel(channel, testing_support::is_end_status, 30s).is_null())
          << "session " << id << " did not end";
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string connect(std::uint64_t channel, Json cols = 80, Json rows = 24, Json cwd = nullptr) {
    auto r = h_.call("connect_local_shell",
                     Json{{"cols", cols}, {"rows", rows}, {"cwd", cwd}, {"onEvent", DispatchHarness::channel(channel)}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    if (!r.ok) return "";
    opened_.emplace_back(r.value.get<std::string>(), channel);
    return opened_.back().first;
  }

  testing_support::Reply write(const std::string& id, const std::string& text) {
    return h_.call("write_session", Json{{"sessionId", id}, {"data", DispatchHarness::bytes(text)}});
  }

  // Everything the session printed so far.
  std::string output(std::uint64_t channel) {
    return h_.shell().channel_output(channel);
  }

  bool output_has(std::uint64_t channel, const std::string& text) {
    return eventually([&] { return output(channel).find(text) != std::string::npos; });
  }

  std::vector<Json> statuses(std::uint64_t channel) {
    std::vector<Json> out;
    for (const auto& m : h_.shell().channel_messages(channel))
      if (m["type"] == "status") out.push_back(m);
    return out;
  }

  // The one end status, once it has come and the session has left the table.
  Json end_status(std::uint64_t channel, const std::string& id) {
    auto ends = [&] {
      std::vector<Json> out;
      for (auto& s : statuses(channel))
        if (s["state"] != "connected") out.push_back(s);
      return out;
    };
    EXPECT_TRUE(eventually([&] { return !ends().empty(); })) << "no end status";
    EXPECT_TRUE(eventually([&] { return !sessions_->control(id); })) << "session still in the table";
    auto found = ends();
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? Json() : found.back();
  }

  DispatchHarness h_;
  std::shared_ptr<session::SessionManager> sessions_;
  fs::path root_, home_;
  std::vector<std::pair<std::string, std::uint64_t>> opened_;
};

// A process that still runs: present and not a zombie waiting for its parent.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The first number after `label` in the text.
pid_t number_after(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + "([0-9]+):"))) return 0;
  return static_cast<pid_t>(std::stol(m[1]));
}

TEST_F(LocalShellTest, echoes_a_command_round_trip_after_reporting_the_program) {
  auto id = connect(1);
  ASSERT_EQ(id.size(), 36u);
  // "connected" is on the channel before the command answered.
  auto first = h_.shell().channel_messages(1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(core::dump_json(first[0]), R"({"type":"status","state":"connected","message":"/bin/sh"})");
  ASSERT_TRUE(write(id, "echo $((6*7))x\n").ok);
  EXPECT_TRUE(output_has(1, "42x")) << output(1);
  ASSERT_TRUE(write(id, "echo \"$TERM $COLORTERM\" | tr a-z A-Z\n").ok);
  EXPECT_TRUE(output_has(1, "XTERM-256COLOR TRUECOLOR")) << output(1);
}

// A variable the app set for its own libraries (the web view's allocator switch) stays out of the
// user's shell; the rest of the environment is the user's and comes along.
TEST_F(LocalShellTest, the_shell_inherits_the_environment_less_the_apps_own_variables) {
  ::setenv("TARNWICK_TEST_OWN", "own", 1);
  ::setenv("TARNWICK_TEST_USER", "user", 1);
  core::mark_own_environment_variable("TARNWICK_TEST_OWN");
  auto id = connect(1);
  ASSERT_TRUE(write(id, "echo \"[${TARNWICK_TEST_OWN-unset}] [${TARNWICK_TEST_USER-unset}]\" | tr a-z A-Z\n").ok);
  EXPECT_TRUE(output_has(1, "[UNSET] [USER]")) << output(1);
  ::unsetenv("TARNWICK_TEST_OWN");
  ::unsetenv("TARNWICK_TEST_USER");
}

TEST_F(LocalShellTest, sizes_the_terminal_by_the_dimension_rule) {
  auto id = connect(1, 0, 0);
  ASSERT_TRUE(write(id, "stty size; echo S$((1+1))\n").ok);
  EXPECT_TRUE(output_has(1, "1 1\r\nS2")) << output(1);
  struct Case {
    Json cols, rows;
    const char* expected;
  };
  const Case cases[] = {
      {100, 30, "30 100"},
      {40000, 50, "50 32767"},
      {0, 7, "7 1"},
      {80, 4294967295u, "32767 80"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = h_.call("resize_session", Json{{"sessionId", id}, {"cols", c.cols}, {"rows", c.rows}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, Json(nullptr));
    std::string marker = "R" + std::to_string(++n);
    ASSERT_TRUE(write(id, "stty size; echo " + marker.substr(0, 1) + "\"\"" + marker.substr(1) + "\n").ok);
    EXPECT_TRUE(output_has(1, std::string(c.expected) + "\r\n" + marker)) << output(1);
  }
}

TEST_F(LocalShellTest, starts_in_home_or_the_given_directory) {
  auto work = root_ / "work dir";
  fs::create_directories(work);
  auto id = connect(1);
  auto id2 = connect(2, 80, 24, work.string());
  ASSERT_TRUE(write(id, "pwd | tr a-z A-Z\n").ok);
  ASSERT_TRUE(write(id2, "pwd | tr a-z A-Z\n").ok);
  std::string upper_home = home_.string(), upper_work = work.string();
  for (auto* s : {&upper_home, &upper_work})
    for (auto& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(output_has(1, upper_home + "\r\n")) << output(1);
  EXPECT_TRUE(output_has(2, upper_work + "\r\n")) << output(2);
}

TEST_F(LocalShellTest, hands_no_backend_descriptor_to_the_shell) {
  auto other = connect(1);  // another session's descriptors are open in the backend too
  auto id = connect(2);
  ASSERT_TRUE(write(id, "ls /proc/self/fd | tr '\\n' ' '; echo E$((1+1))\n").ok);
  // ls itself holds 0-2 and the directory it reads (3): nothing else.
  EXPECT_TRUE(output_has(2, "0 1 2 3 E2")) << output(2);
  (void)other;
}

TEST_F(LocalShellTest, exit_delivers_the_last_output_then_one_closed_status) {
  auto id = connect(1);
  ASSERT_TRUE(write(id, "printf 'bye%s\\n' $((40+2)); exit\n").ok);
  auto end = end_status(1, id);
  EXPECT_EQ(core::dump_json(end), R"({"type":"status","state":"closed","message":"Shell exited"})");
  // The output came before the status.
  auto messages = h_.shell().channel_messages(1);
  std::string before;
  for (const auto& m : messages) {
    if (m["type"] == "status" && m["state"] == "closed") break;
    if (m["type"] == "data")
      for (const auto& b : m["bytes"]) before.push_back(static_cast<char>(b.get<int>()));
  }
  EXPECT_NE(before.find("bye42"), std::string::npos) << before;
  EXPECT_EQ(write(id, "x").value, Json("Session not found"));
}

TEST_F(LocalShellTest, ends_when_the_shell_exits_while_a_background_job_keeps_the_terminal_open) {
  auto id = connect(1);
  // The job holds the terminal, so the output never ends: only the shell's own end can close the
  // session, and no output or keystroke comes to wake it.
  ASSERT_TRUE(write(id, "sleep 100000 & echo job=$!:; exit\n").ok);
  ASSERT_TRUE(eventually([&] { return number_after(output(1), "job=") > 0; })) << output(1);
  pid_t job = number_after(output(1), "job=");
  auto end = end_status(1, id);
  EXPECT_EQ(core::dump_json(end), R"({"type":"status","state":"closed","message":"Shell exited"})");
  if (job > 1 && alive(job)) ::kill(job, SIGKILL);
}

TEST_F(LocalShellTest, close_session_ends_the_shell_and_its_foreground_job) {
  auto id = connect(1);
  ASSERT_TRUE(write(id, "echo pid=$$:; sh -c 'echo job=$$:; exec sleep 100000'\n").ok);
  ASSERT_TRUE(eventually([&] { return number_after(output(1), "job=") > 0; })) << output(1);
  pid_t pid = number_after(output(1), "pid=");
  pid_t job = number_after(output(1), "job=");
  ASSERT_GT(pid, 1);
  ASSERT_TRUE(alive(pid));
  ASSERT_TRUE(alive(job));
  auto r = h_.call("close_session", Json{{"sessionId", id}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json(nullptr));
  // Reaped and gone: the pid names no process of ours any more, nor does its foreground job.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_TRUE(eventually([&] { return !alive(job); }));
  auto end = end_status(1, id);
  EXPECT_EQ(end["state"], "closed");
  EXPECT_EQ(end["message"], "Shell exited");
  // Closing again, or an unknown id, answers null.
  EXPECT_EQ(h_.call("close_session", Json{{"sessionId", id}}).value, Json(nullptr));
  EXPECT_EQ(h_.call("close_session", Json{{"sessionId", "nope"}}).value, Json(nullptr));
  EXPECT_EQ(write(id, "x").value, Json("Session not found"));
  EXPECT_EQ(h_.call("resize_session", Json{{"sessionId", id}, {"cols", 1}, {"rows", 1}}).value,
            Json("Session not found"));
}

TEST_F(LocalShellTest, input_reaches_the_shell_in_order) {
  auto id = connect(1);
  auto file = home_ / "in.txt";
  // Raw and silent, so the bytes land in the file exactly as sent.
  std::string total = std::to_string(300 * 1000);
  ASSERT_TRUE(write(id, "stty raw -echo; echo READY$((1+1)); head -c " + total +
                            " > in.txt; stty sane; echo DONE$((1+1))\n")
                  .ok);
  ASSERT_TRUE(output_has(1, "READY2"));
  std::string sent;
  for (int i = 0; i < 300; ++i) {
    std::string chunk(1000, static_cast<char>('a' + i % 26));
    chunk[999] = static_cast<char>('0' + i % 10);
    sent += chunk;
    ASSERT_TRUE(write(id, chunk).ok);
  }
  ASSERT_TRUE(output_has(1, "DONE2")) << output(1).substr(0, 200);
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST_F(LocalShellTest, broadcast_counts_written_sessions_and_a_stalled_one_holds_back_only_itself) {
  auto stalled = connect(1);
  auto live = connect(2);
  EXPECT_EQ(h_.call("broadcast_write_sessions", Json{{"sessionIds", Json::array()}, {"data", DispatchHarness::bytes("x")}}).value,
            Json(0));
  auto r = h_.call("broadcast_write_sessions",
                   Json{{"sessionIds", Json::array({live, "no-such-session"})}, {"data", DispatchHarness::bytes("echo B$((1+1))\n")}});
  EXPECT_EQ(r.value, Json(1));
  EXPECT_TRUE(output_has(2, "B2"));
  r = h_.call("broadcast_write_sessions",
              Json{{"sessionIds", Json::array({live, live})}, {"data", DispatchHarness::bytes("echo C$((1+1))\n")}});
  EXPECT_EQ(r.value, Json(2));
  EXPECT_TRUE(eventually([&] {
    auto out = output(2);
    auto first = out.find("C2");
    return first != std::string::npos && out.find("C2", first + 1) != std::string::npos;
  }));

  // A shell that reads nothing: its terminal fills, then its control queue.
  ASSERT_TRUE(write(stalled, "sleep 100000\n").ok);
  std::string line(1023, 'z');
  line += "\n";
  std::vector<std::future<testing_support::Reply>> pending;
  auto control = sessions_->control(stalled);
  ASSERT_TRUE(control);
  for (int i = 0; i < 400 && control->queued() < session::kControlQueueCapacity; ++i) {
    auto promise = std::make_shared<std::promise<testing_support::Reply>>();
    pending.push_back(promise->get_future());
    h_.dispatcher().dispatch({"write_session", Json{{"sessionId", stalled}, {"data", DispatchHarness::bytes(line)}}, "main"},
                             [promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); });
    if (i % 50 == 49) eventually([&] { return control->queued() >= session::kControlQueueCapacity; }, 200ms);
  }
  ASSERT_TRUE(eventually([&] { return control->queued() == session::kControlQueueCapacity; }));
  // These wait for room that never comes.
  for (int i = 0; i < 3; ++i) {
    auto promise = std::make_shared<std::promise<testing_support::Reply>>();
    pending.push_back(promise->get_future());
    h_.dispatcher().dispatch({"write_session", Json{{"sessionId", stalled}, {"data", DispatchHarness::bytes(line)}}, "main"},
                             [promise](bool ok, Json v) { promise->set_value({ok, std::move(v)}); });
  }

  auto broadcast = std::make_shared<std::promise<testing_support::Reply>>();
  auto broadcast_reply = broadcast->get_future();
  h_.dispatcher().dispatch({"broadcast_write_sessions",
                            Json{{"sessionIds", Json::array({stalled, live})}, {"data", DispatchHarness::bytes("echo D$((1+1))\n")}},
                            "main"},
                           [broadcast](bool ok, Json v) { broadcast->set_value({ok, std::move(v)}); });
  // The live session gets its input while the broadcast still waits on the stalled one.
  ASSERT_TRUE(output_has(2, "D2"));
  EXPECT_NE(broadcast_reply.wait_for(0s), std::future_status::ready);
  auto reply = broadcast_reply.get();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, Json(1));

  // Closing the stalled session fails the writes that still wait.
  ASSERT_TRUE(h_.call("close_session", Json{{"sessionId", stalled}}).ok);
  int failed = 0;
  for (auto& p : pending) {
    ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
    auto rep = p.get();
    if (!rep.ok) {
      EXPECT_EQ(rep.value, Json("Failed to write to session"));
      ++failed;
    }
  }
  EXPECT_GT(failed, 0);
}

TEST_F(LocalShellTest, a_shell_that_cannot_start_fails_without_a_message_on_the_channel) {
  ::setenv("SHELL", (root_ / "no-such-shell").c_str(), 1);
  auto r = h_.call("connect_local_shell",
                   Json{{"cols", 80}, {"rows", 24}, {"cwd", nullptr}, {"onEvent", DispatchHarness::channel(9)}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("Failed to spawn local shell"));
  EXPECT_TRUE(h_.shell().channel_messages(9).empty());
  ::setenv("SHELL", "/bin/sh", 1);
  r = h_.call("connect_local_shell", Json{{"cols", 80},
                                          {"rows", 24},
                                          {"cwd", (root_ / "missing").string()},
                                          {"onEvent", DispatchHarness::channel(10)}});
  EXPECT_EQ(r.value, Json("Failed to spawn local shell"));
  EXPECT_TRUE(h_.shell().channel_messages(10).empty());
  EXPECT_EQ(sessions_->size(), 0u);
}

TEST(LocalShellProgram, prefers_shell_then_the_passwd_entry) {
  core::MapEnvironment env;
  env.values["SHELL"] = "/bin/bash";
  EXPECT_EQ(session::local_shell_program(env), "/bin/bash");
  core::MapEnvironment none;
  std::string fallback = session::local_shell_program(none);
  EXPECT_FALSE(fallback.empty());
  for (const char* bad : {"", "/bin/\xff\xfe"}) {
    core::MapEnvironment e;
    e.values["SHELL"] = bad;
    EXPECT_EQ(session::local_shell_program(e), fallback);
  }
}

TEST(LocalShellProgram, clamps_terminal_dimensions) {
  struct Case {
    std::uint32_t in;
    std::uint16_t out;
  };
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{80, 80}, Case{32767, 32767}, Case{32768, 32767}, Case{4294967295u, 32767}})
    EXPECT_EQ(session::pty_dimension(c.in), c.out) << c.in;
}

// A page that takes its messages only when told: the session must stop reading its terminal while
// more than the bound waits, and go on once the page catches up. It takes payloads whole, as the
// window's outbox does, not as a node per byte.
class SlowPage final : public bridge::ChannelSink {
 public:
  bool send(Json message) override {
    if (message["type"] == "data") received += message["bytes"].get_binary().size();
    if (message["type"] == "status" && message["state"] != "connected") ended = true;
    return true;
  }
  bool takes_byte_values() const override { return true; }
  std::size_t backlog_bytes() const override { return received - taken; }
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> ended{false};
};

TEST_F(LocalShellTest, stops_reading_while_the_page_falls_behind) {
  auto page = std::make_shared<SlowPage>();
  auto id = sessions_->create_local_session(h_.runtime(), 80, 24, std::nullopt, bridge::Channel(page));
  auto control = sessions_->control(id);
  ASSERT_TRUE(control);
  constexpr std::size_t kTotal = 12'000'000;
  std::string cmd = "stty -echo; head -c " + std::to_string(kTotal) + " /dev/zero\n";
  auto sent = std::make_shared<std::promise<bool>>();
  auto sent_done = sent->get_future();
  asio::co_spawn(
      h_.runtime().executor(),
      [control = *control, cmd]() -> asio::awaitable<bool> {
        session::SessionControl message = session::Write{std::vector<std::uint8_t>(cmd.begin(), cmd.end())};
        co_return co_await control.send(std::move(message));
      },
      [sent](std::exception_ptr, bool ok) { sent->set_value(ok); });
  ASSERT_TRUE(sent_done.get());
  ASSERT_TRUE(eventually([&] { return page->received > session::kPageBacklogLimit; }, 60s)) << page->received.load();
  // However long it waits, the session sends at most one more flush once past the bound.
  const std::size_t bound = session::kPageBacklogLimit + 65536 + session::kPtyReadMax;
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(page->received.load(), bound);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(page->received.load(), kTotal);
  // The page catches up: everything arrives.
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    while (!stop) {
      page->taken = page->received.load();
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return page->received >= kTotal; }, 60s));
  stop = true;
  taker.join();
  EXPECT_TRUE(sessions_->remove(id));
  EXPECT_TRUE(eventually([&] { return page->ended.load(); }));
}

}  // namespace
