// The connection actor and its channels against real sshd: session channels (exec, shell with a
// pty, subsystem), direct-tcpip channels and relays, flow control both ways, rekeying, and the end
// of the transport (keepalive time-out, a killed server, a jump host lost in the middle) with its
// disconnect record written before any channel learns of it.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <sstream>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "fixtures/latency_proxy.h"
#include "fixtures/packet_order_proxy.h"
#include "fixtures/ssh_harness.h"
#include "ssh/channel_state.h"
#include "ssh/disconnect.h"
#include "ssh/libssh_handles.h"
#include "ssh/route_connect.h"
#include "ssh/timeout.h"
#include "ssh/window_change.h"
#include "storage/hosts.h"

namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using ssh::SessionChannelRequest;

// Servers, a key they all accept, a trusting store and a runner.
struct Bench {
  TempHome home;
  KeyPair key;
  std::vector<std::unique_ptr<SshdServer>> servers;
  std::shared_ptr<storage::HostStore> store;
  CoroRunner runner;

  explicit Bench(std::size_t hops = 1, std::vector<std::string> sshd_lines = {}, std::string log_level = "VERBOSE",
                 int max_sessions = SshdConfig{}.max_sessions) {
    key = generate_key(home.dir("keys"), "id");
    for (std::size_t i = 0; i < hops; ++i) {
      SshdConfig config;
      config.authorized_keys = {key.public_line};
      config.extra_lines = sshd_lines;
      config.log_level = log_level;
      config.max_sessions = max_sessions;
      servers.push_back(std::make_unique<SshdServer>(config));
    }
    store = open_store(home.root());
    for (auto& s : servers) trust(*store, *s);
  }

  models::ResolvedConnectConfig route() const {
    auto target = key_hop(servers.back()->port(), key.private_key);
    for (std::size_t i = 0; i + 1 < servers.size(); ++i)
      target.jump_hosts.push_back(key_hop(servers[i]->port(), key.private_key));
    return target;
  }

  std::shared_ptr<ssh::SshConnection> connect(std::shared_ptr<ssh::DisconnectSlot> slot = nullptr,
                                              ssh::RouteOptions options = {}) {
    return runner.run(ssh::connect_ssh_route(route(), store, {}, nullptr, std::move(slot), options));
  }

  std::shared_ptr<ssh::SshChannel> exec(ssh::SshConnection& connection, const std::string& command) {
    SessionChannelRequest request;
    request.start = SessionChannelRequest::Start::Exec;
    request.command = command;
    return runner.run(connection.open_session(request));
  }
};

// Everything a channel delivers up to its final event.
struct Collected {
  std::string out;
  std::string err;
  std::vector<std::string> order;  // "data", "eof", "exit 0", "signal TERM", "closed", "gone"
};

std::string describe(const ssh::ChannelEvent& event) {
  if (std::holds_alternative<ssh::ChannelData>(event)) return "data";
  if (std::holds_alternative<ssh::ChannelEof>(event)) return "eof";
  if (auto* s = std::get_if<ssh::ChannelExitStatus>(&event)) return "exit " + std::to_string(s->status);
  if (auto* s = std::get_if<ssh::ChannelExitSignal>(&event)) return "signal " + s->signal;
  if (std::holds_alternative<ssh::ChannelClosed>(event)) return "closed";
  return "gone";
}

asio::awaitable<Collected> collect(std::shared_ptr<ssh::SshChannel> channel) {
  Collected c;
  for (;;) {
    auto event = co_await channel->read();
    std::string what = describe(event);
    if (auto* data = std::get_if<ssh::ChannelData>(&event)) {
      (data->is_stderr ? c.err : c.out).append(data->bytes.begin(), data->bytes.end());
      if (!c.order.empty() && c.order.back() == "data") continue;
    }
    c.order.push_back(what);
    if (ssh::is_final_event(event)) co_return c;
  }
}

asio::awaitable<void> write_text(std::shared_ptr<ssh::SshChannel> channel, std::string text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  co_await channel->write(bytes);
}

// Reads until the collected output contains `needle` (or the channel ends).
asio::awaitable<std::string> read_until(std::shared_ptr<ssh::SshChannel> channel, std::string needle) {
  std::string out;
  while (out.find(needle) == std::string::npos) {
    auto event = co_await channel->read();
    if (auto* data = std::get_if<ssh::ChannelData>(&event)) out.append(data->bytes.begin(), data->bytes.end());
    if (ssh::is_final_event(event)) break;
  }
  co_return out;
}

std::string numbers(int count) {
  std::string s;
  for (int i = 1; i <= count; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST(SshChannels, exec_delivers_stdout_stderr_eof_exit_status_then_close) {
  Bench bench;
  auto connection = bench.connect();
  auto channel = bench.exec(*connection, "echo out; echo err >&2; exit 3");
  auto c = bench.runner.run(collect(channel));
  EXPECT_EQ(c.out, "out\n");
  EXPECT_EQ(c.err, "err\n");
  ASSERT_GE(c.order.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(c.order.end() - 3, c.order.end()),
            (std::vector<std::string>{"eof", "exit 3", "closed"}));
  // The final event stays: reading again gives it again.
  EXPECT_EQ(describe(bench.runner.run(channel->read())), "closed");
  EXPECT_FALSE(channel->is_open());
}

TEST(SshChannels, short_lived_commands_lose_nothing_sent_while_the_channel_opens) {
  // The server's output, EOF, exit status and close may all arrive with its answer to the exec
  // request; none of it may be missed.
  Bench bench;
  auto connection = bench.connect();
  auto results = bench.runner.run([&]() -> asio::awaitable<std::vector<Collected>> {
    std::vector<Collected> all;
    for (int i = 0; i < 40; ++i) {
      SessionChannelRequest request;
      request.start = SessionChannelRequest::Start::Exec;
      request.command = "echo " + std::to_string(i) + "; exit " + std::to_string(i % 3);
      auto channel = co_await connection->open_session(request);
      all.push_back(co_await collect(channel));
    }
    co_return all;
  }());
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(results[i].out, std::to_string(i) + "\n");
    EXPECT_NE(std::find(results[i].order.begin(), results[i].order.end(), "exit " + std::to_string(i % 3)),
              results[i].order.end());
    EXPECT_EQ(results[i].order.back(), "closed");
  }
}

TEST(SshChannels, exit_signal_is_reported) {
  Bench bench;
  auto connection = bench.connect();
  auto c = bench.runner.run(collect(bench.exec(*connection, "kill -TERM $$")));
  EXPECT_NE(std::find(c.order.begin(), c.order.end(), "signal TERM"), c.order.end());
  EXPECT_EQ(c.order.back(), "closed");
}

TEST(SshChannels, shell_on_a_pty_follows_window_changes) {
  Bench bench;
  auto connection = bench.connect();
  SessionChannelRequest request;
  request.pty = ssh::PtyRequest{"xterm-256color", 100, 30};
  auto shell = bench.runner.run(connection->open_session(request));
  bench.runner.run(write_text(shell, "stty size; echo \"term=$TERM\"\n"));
  std::string first = bench.runner.run(read_until(shell, "term=xterm-256color"));
  EXPECT_NE(first.find("30 100"), std::string::npos) << first;
  shell->window_change(120, 40);
  bench.runner.run(write_text(shell, "stty size; exit 0\n"));
  auto rest = bench.runner.run(collect(shell));
  EXPECT_NE(rest.out.find("40 120"), std::string::npos) << rest.out;
  EXPECT_EQ(rest.order.back(), "closed");
  EXPECT_NE(std::find(rest.order.begin(), rest.order.end(), "exit 0"), rest.order.end());
}

// Reads the shell's output until `pattern` (with `$((1+1))` arithmetic so the echoed command line
// never matches) has been answered; returns the answer between the prefix and "-end".
std::string read_answer(ssh_channel channel, const std::string& prefix) {
  std::string out;
  std::size_t at = std::string::npos;
  bool answered = eventually([&] {
    char buffer[4096];
    int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 100);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    at = out.find(prefix);
    return at != std::string::npos && out.find("-end", at) != std::string::npos;
  });
  if (!answered) return "(no answer in: " + out + ")";
  at += prefix.size();
  return out.substr(at, out.find("-end", at) - at);
}

void type_line(ssh_channel channel, const std::string& line) {
  ASSERT_EQ(ssh_channel_write(channel, line.data(), static_cast<uint32_t>(line.size())), static_cast<int>(line.size()));
}

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// libssh keeps one outstanding request per channel: a window-change asked for while an earlier
// request still waits for its reply is not sent then, nor by the call that collects that reply.
// The newest size must still reach the pty. The server's session process is held stopped while the
// earlier request (an environment variable it refuses) goes out, so the reply cannot come early.
TEST(SshChannels, a_window_change_behind_a_request_awaiting_its_reply_still_reaches_the_pty) {
  Bench bench;
  const int port = bench.servers[0]->port();
  ssh::SessionPtr session(ssh_new());
  const int off = 0;
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &off);
  ASSERT_EQ(ssh_connect(session.get()), SSH_OK) << ssh_get_error(session.get());
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_import_privkey_file(bench.key.private_key.c_str(), nullptr, nullptr, nullptr, &raw), SSH_OK);
  ssh::KeyPtr key(raw);
  ASSERT_EQ(ssh_userauth_publickey(session.get(), test_user().name.c_str(), key.get()), SSH_AUTH_SUCCESS)
      << ssh_get_error(session.get());
  ssh_channel channel = ssh_channel_new(session.get());
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK);
  ASSERT_EQ(ssh_channel_request_pty_size(channel, "xterm", 80, 24), SSH_OK);
  ASSERT_EQ(ssh_channel_request_shell(channel), SSH_OK);

  // The shell's parent is the server process that serves this connection.
  type_line(channel, "echo pp-$((1+1))-$PPID-end\n");
  const pid_t server = static_cast<pid_t>(std::stol("0" + read_answer(channel, "pp-2-")));
  ASSERT_GT(server, 1);
  type_line(channel, "kill -STOP $PPID\n");
  ASSERT_TRUE(eventually([&] { return process_state(server) == 'T'; })) << "the server process never stopped";

  ssh_set_blocking(session.get(), 0);
  ssh::WindowChange change;
  ASSERT_EQ(ssh_channel_request_env(channel, "TARNWICK_NOT_ACCEPTED", "1"), SSH_AGAIN);
  EXPECT_EQ(change.send(channel, 50, 10), ssh::WindowChange::Result::Later);
  EXPECT_EQ(change.send(channel, 55, 11), ssh::WindowChange::Result::Later);
  ::kill(server, SIGCONT);
  // Later turns ask with the newest size until it has gone out.
  ssh::WindowChange::Result result = ssh::WindowChange::Result::Later;
  EXPECT_TRUE(eventually([&] {
    result = change.send(channel, 60, 12);
    return result != ssh::WindowChange::Result::Later;
  }));
  EXPECT_EQ(result, ssh::WindowChange::Result::Sent) << ssh_get_error(session.get());

  ssh_set_blocking(session.get(), 1);
  type_line(channel, "echo sz-$((1+1))-$(stty size | tr ' ' x)-end\n");
  EXPECT_EQ(read_answer(channel, "sz-2-"), "12x60");
  ssh_channel_close(channel);
  ssh_channel_free(channel);
  ssh_disconnect(session.get());
}

TEST(SshChannels, subsystem_channel_reaches_sftp_server) {
  Bench bench;
  auto connection = bench.connect();
  SessionChannelRequest request;
  request.start = SessionChannelRequest::Start::Subsystem;
  request.command = "sftp";
  auto channel = bench.runner.run(connection->open_session(request));
  // SSH_FXP_INIT, version 3; the server answers SSH_FXP_VERSION (2).
  const std::vector<std::uint8_t> init = {0, 0, 0, 5, 1, 0, 0, 0, 3};
  bench.runner.run([&]() -> asio::awaitable<void> { co_await channel->write(init); }());
  auto event = bench.runner.run(channel->read());
  auto* data = std::get_if<ssh::ChannelData>(&event);
  ASSERT_TRUE(data);
  ASSERT_GE(data->bytes.size(), 5u);
  EXPECT_EQ(data->bytes[4], 2);
}

TEST(SshChannels, eof_ends_the_remote_stdin_after_every_byte_written) {
  Bench bench;
  auto connection = bench.connect();
  auto channel = bench.exec(*connection, "cat");
  bench.runner.run(write_text(channel, "first "));
  bench.runner.run(write_text(channel, "second"));
  channel->send_eof();
  auto c = bench.runner.run(collect(channel));
  EXPECT_EQ(c.out, "first second");
  EXPECT_NE(std::find(c.order.begin(), c.order.end(), "exit 0"), c.order.end());
  std::string error;
  try {
    bench.runner.run(write_text(channel, "late"));
  } catch (const core::Error& e) {
    error = e.outermost();
  }
  EXPECT_EQ(error, "SSH channel is closed");
}

// Bytes written to a channel the server has already closed (its command ended; libssh refuses
// them) must not keep the reader from its output and the end. The pause lets the close arrive
// before the write is handed to libssh; the cases differ in what the server said first. Output
// past what the channel queues for its reader (but within the window) stays with libssh, so the
// close is not yet delivered when the write comes: the connection then stopped at the refused
// write on every pass, and the output behind it never came.
TEST(SshChannels, a_write_after_the_server_closed_the_channel_still_lets_the_reader_see_the_end) {
  Bench bench;
  auto connection = bench.connect();
  struct Case {
    const char* command;
    std::string out;
  };
  const Case cases[] = {{"true", ""}, {"echo bye", "bye\n"}, {"seq 1 200000", numbers(200000)}};
  for (const auto& c : cases) {
    auto channel = bench.exec(*connection, c.command);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    try {
      bench.runner.run(write_text(channel, std::string(100000, 'x')));
    } catch (const core::Error& e) {
      EXPECT_EQ(e.outermost(), "SSH channel is closed") << c.command;
    }
    Collected collected;
    try {
      collected = bench.runner.run(collect(channel), std::chrono::seconds(60));
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << c.command << ": " << e.what();
      continue;
    }
    EXPECT_TRUE(collected.out == c.out) << c.command << ": " << collected.out.size() << " bytes";
    EXPECT_EQ(collected.order.back(), "closed") << c.command;
  }
  EXPECT_TRUE(connection->is_open());
}

TEST(SshChannels, closing_one_channel_leaves_the_connection_and_its_other_channels) {
  Bench bench;
  auto connection = bench.connect();
  auto first = bench.exec(*connection, "sleep 30");
  auto second = bench.exec(*connection, "cat");
  first->close();
  EXPECT_EQ(describe(bench.runner.run(first->read())), "closed");
  EXPECT_TRUE(connection->is_open());
  bench.runner.run(write_text(second, "still here"));
  EXPECT_EQ(bench.runner.run(read_until(second, "still here")), "still here");
  auto third = bench.exec(*connection, "echo new");
  EXPECT_EQ(bench.runner.run(collect(third)).out, "new\n");
}

// ---- every ended session channel gives its session back to the server ----

// The server allows this many session channels at once on a connection; each ended channel whose
// close never reached it keeps one, and once they are all kept every opening is refused.
constexpr int kFewSessions = 3;

// Opens a session channel. The server frees a session a little after its command ends or our
// close arrives (an opening close behind it may still find it taken), so a refusal of the opening
// is tried again for up to 10 s; a session that was never given back stays taken however long
// this waits. Refusals of a later request (a subsystem, a terminal) are not retried.
std::shared_ptr<ssh::SshChannel> open_once_a_session_is_free(Bench& bench, ssh::SshConnection& connection,
                                                             const SessionChannelRequest& request) {
  for (int attempt = 1;; ++attempt) {
    try {
      return bench.runner.run(connection.open_session(request));
    } catch (const core::Error& e) {
      if (attempt == 50 || e.outermost().rfind("SSH session channel was refused", 0) != 0) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void expect_a_further_session_opens(Bench& bench, ssh::SshConnection& connection, const std::string& after) {
  SessionChannelRequest request;
  request.start = SessionChannelRequest::Start::Exec;
  request.command = "echo still";
  try {
    EXPECT_EQ(bench.runner.run(collect(open_once_a_session_is_free(bench, connection, request))).out, "still\n")
        << after;
  } catch (const core::Error& e) {
    ADD_FAILURE() << after << ": no further session channel opens: " << e.outermost();
  }
}

// Each way a session channel ends, more times over than the server allows sessions at once.
TEST(SshChannels, session_channels_ended_in_every_way_give_their_sessions_back) {
  Bench bench(1, {"PermitTTY no"}, "VERBOSE", kFewSessions);
  auto connection = bench.connect();
  using Channel = std::shared_ptr<ssh::SshChannel>;
  auto open = [&](SessionChannelRequest::Start start, const std::string& command, bool pty = false) {
    SessionChannelRequest request;
    request.start = start;
    request.command = command;
    if (pty) request.pty = ssh::PtyRequest{"xterm", 80, 24};
    return open_once_a_session_is_free(bench, *connection, request);
  };
  auto refused = [&](SessionChannelRequest::Start start, const std::string& command, bool pty) {
    try {
      open(start, command, pty);
    } catch (const core::Error& e) {
      return e.outermost();
    }
    return std::string("opened");
  };
  using Start = SessionChannelRequest::Start;
  struct Way {
    const char* name;
    std::function<void()> run;
  };
  const Way ways[] = {
      {"the command ends", [&] { bench.runner.run(collect(open(Start::Exec, "true"))); }},
      {"the command ends while we still write",
       [&] {
         Channel channel = open(Start::Exec, "head -c 1 >/dev/null");
         try {
           bench.runner.run(write_text(channel, std::string(1 << 20, 'x')));
         } catch (const core::Error&) {
           // the server closed first: the write is refused
         }
         bench.runner.run(collect(channel));
       }},
      {"our EOF first",
       [&] {
         Channel channel = open(Start::Exec, "cat");
         channel->send_eof();
         bench.runner.run(collect(channel));
       }},
      // The server keeps a session until its command ends, so these commands end with their input.
      {"our close while it runs",
       [&] {
         Channel channel = open(Start::Exec, "cat");
         channel->close();
         bench.runner.run(collect(channel));
       }},
      {"dropped while it runs", [&] { open(Start::Exec, "cat").reset(); }},
      {"the subsystem is refused",
       [&] { EXPECT_NE(refused(Start::Subsystem, "no-such-subsystem", false), "opened"); }},
      {"the terminal is refused", [&] { EXPECT_NE(refused(Start::Shell, "", true), "opened"); }},
  };
  for (const auto& way : ways) {
    for (int i = 0; i < kFewSessions + 2; ++i) {
      SCOPED_TRACE(std::string(way.name) + ", time " + std::to_string(i + 1));
      try {
        way.run();
      } catch (const core::Error& e) {
        ADD_FAILURE() << e.outermost();
      }
    }
    expect_a_further_session_opens(bench, *connection, way.name);
  }
  EXPECT_TRUE(connection->is_open());
}

// The server ends channels while what we wrote cannot leave: the link stops taking our bytes, and
// each channel's window of them waits in our socket and libssh. Our close then cannot go out at
// once (libssh sends our EOF first, and its flush finds the socket full); it must still go out once
// the link takes bytes again, or the server keeps every one of those sessions.
TEST(SshChannels, a_close_that_waits_behind_unsent_bytes_still_reaches_the_server) {
  Bench bench(1, {}, "VERBOSE", kFewSessions);
  LatencyProxy link(bench.servers[0]->port(), std::chrono::milliseconds(0));
  bench.store->trust_host_key("127.0.0.1:" + std::to_string(link.port()), bench.servers[0]->host_key().algorithm,
                              bench.servers[0]->host_key().fingerprint);
  auto connection =
      bench.runner.run(ssh::connect_ssh_route(key_hop(link.port(), bench.key.private_key), bench.store, {}, nullptr, nullptr));
  // The commands end when the test says so, once every write waits: the held link carries nothing
  // from us, so the word goes through a file.
  fs::path go = test_user().home / ("end-now-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(go, ec);
  std::vector<std::shared_ptr<ssh::SshChannel>> channels;
  for (int i = 0; i < kFewSessions; ++i)
    channels.push_back(bench.exec(*connection, "while [ ! -e " + go.string() + " ]; do sleep 0.05; done"));
  link.hold_client();
  // The server's whole window on each (2 MiB): together more than the held link, our socket's send
  // buffer (at most 4 MiB here) and what libssh may hold take. A write still waiting for room when
  // the server ends its channel fails, its bytes dropped.
  std::vector<std::future<void>> writes;
  for (auto& channel : channels)
    writes.push_back(
        asio::co_spawn(bench.runner.executor(), write_text(channel, std::string(2 << 20, 'x')), asio::use_future));
  // Time for the connection to hand over what it will while nothing leaves; then the commands end.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::ofstream(go).put('\n');
  for (auto& write : writes) {
    try {
      write.get();
    } catch (const core::Error& e) {
      EXPECT_EQ(e.outermost(), ssh::kChannelClosedMessage);
    }
  }
  for (auto& channel : channels) EXPECT_EQ(bench.runner.run(collect(channel)).order.back(), "closed");
  fs::remove(go, ec);
  link.release_client();
  expect_a_further_session_opens(bench, *connection, "the link took bytes again");
  EXPECT_TRUE(connection->is_open());
}

// Sum of the largest send buffer the kernel gives a TCP socket here and the receive buffer a
// socket starts with: what a link that takes nothing lets a client queue below its own process.
std::uint64_t kernel_queue_bytes() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem"), rmem("/proc/sys/net/ipv4/tcp_rmem");
  std::uint64_t wmin = 0, wdefault = 0, wmax = 4 << 20, rmin = 0, rdefault = 128 << 10;
  wmem >> wmin >> wdefault >> wmax;
  rmem >> rmin >> rdefault;
  return wmax + rdefault;
}

// Uploads on several channels, while the link takes nothing, queue their whole windows (2 MiB
// each). A key typed into another channel, or a channel opened meanwhile, must not wait behind all
// of them once the link moves again: on a slow link that is what turns a keystroke late and an
// SFTP start into a time-out. Counted at a proxy in the order the packets leave, the bytes ahead of
// it stay below what the kernel queues (its socket buffers) plus a little of each upload's turn,
// where every upload's window lies before it when the connection hands libssh all it may.
TEST(SshChannels, a_key_or_a_new_channel_waits_behind_little_of_the_uploads_queued_before_it) {
  constexpr int kUploads = 8;
  const std::string upload(3 << 20, 'u');
  struct Case {
    const char* name;
    bool opens_channel;
    std::uint32_t payload;  // of the one packet that must not wait
  };
  const Case cases[] = {
      {"a key typed into a channel", false, 1 + 4 + 4 + 1},     // CHANNEL_DATA: channel, length, one byte
      {"a channel opened", true, 1 + (4 + 7) + 4 + 4 + 4},      // CHANNEL_OPEN "session", id, window, packet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An AES-GCM cipher leaves the packet lengths readable to the proxy.
    Bench bench(1, {"Ciphers aes128-gcm@openssh.com"}, "VERBOSE", kUploads + 4);
    PacketOrderProxy link(bench.servers[0]->port());
    bench.store->trust_host_key("127.0.0.1:" + std::to_string(link.port()), bench.servers[0]->host_key().algorithm,
                                bench.servers[0]->host_key().fingerprint);
    ssh::RouteOptions options;
    options.tuning.keepalive_interval = std::chrono::hours(1);  // no keepalive of the same length
    auto connection = bench.runner.run(ssh::connect_ssh_route(key_hop(link.port(), bench.key.private_key), bench.store,
                                                              {}, nullptr, nullptr, options));
    auto typed = bench.exec(*connection, "cat");
    std::vector<std::shared_ptr<ssh::SshChannel>> uploads;
    for (int i = 0; i < kUploads; ++i) uploads.push_back(bench.exec(*connection, "cat > /dev/null"));

    link.hold_client();
    std::vector<std::future<void>> writes;
    for (auto& channel : uploads)
      writes.push_back(asio::co_spawn(bench.runner.executor(), write_text(channel, upload), asio::use_future));
    // Time for the connection to hand over what it will while nothing leaves.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t held_at = link.client_bytes();
    std::future<std::string> answer;
    if (c.opens_channel) {
      answer = asio::co_spawn(
          bench.runner.executor(),
          [&]() -> asio::awaitable<std::string> {
            SessionChannelRequest request;
            request.start = SessionChannelRequest::Start::Exec;
            request.command = "echo opened";
            auto channel = co_await connection->open_session(request);
            co_return co_await read_until(channel, "opened");
          },
          asio::use_future);
    } else {
      bench.runner.run(write_text(typed, "k"));
      answer = asio::co_spawn(bench.runner.executor(), read_until(typed, "k"), asio::use_future);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    link.release_client();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(answer.get().find(c.opens_channel ? "opened" : "k"), std::string::npos);

    std::optional<std::uint64_t> at;
    for (const auto& packet : link.client_packets()) {
      if (packet.offset >= held_at && packet.length == PacketOrderProxy::gcm_packet_length(c.payload)) {
        at = packet.offset;
        break;
      }
    }
    ASSERT_TRUE(at.has_value());
    const std::uint64_t ahead = *at - held_at;
    EXPECT_LT(ahead, kernel_queue_bytes() + (3 << 20))
        << ahead << " bytes ahead, of " << kUploads << " uploads of which each queued " << (2 << 20);
    for (auto& write : writes) EXPECT_EQ(write.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
}

TEST(SshChannels, a_slow_reader_gets_every_byte_in_order) {
  Bench bench;
  auto connection = bench.connect();
  // Far more than the channel holds for an idle reader: the window closes and opens again.
  auto channel = bench.exec(*connection, "seq 1 400000");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto c = bench.runner.run(collect(channel));
  EXPECT_EQ(c.out.size(), numbers(400000).size());
  EXPECT_TRUE(c.out == numbers(400000));
}

// Times the connection's I/O thread went to sleep of its own accord (voluntary context switches);
// the test's only connection, so its only such thread.
long connection_thread_sleeps() {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "ssh-connection") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// A stream on a pty comes as one small packet per read the server makes of its pty. While it flows,
// the I/O thread lets the socket gather between sleeps instead of waking for every packet: each
// sleep lasts the gathering's wait or takes in what a window top-up's answer brought. Every byte
// still arrives, in order. (Woken per packet, the thread sleeps once per few KiB: several times as
// often as the bound below allows whenever the stream is faster than a few MiB/s; the elapsed time
// only loosens the bound, on a slow machine.)
TEST(SshChannels, a_stream_on_a_pty_wakes_the_connection_for_what_gathered_not_per_packet) {
  Bench bench;
  auto connection = bench.connect();
  SessionChannelRequest request;
  request.start = SessionChannelRequest::Start::Exec;
  request.command = "seq 1 2500000";
  request.pty = ssh::PtyRequest{"xterm-256color", 80, 24};
  const long sleeps_before = connection_thread_sleeps();
  const auto start = std::chrono::steady_clock::now();
  auto channel = bench.runner.run(connection->open_session(request));
  auto c = bench.runner.run(collect(channel));
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const long sleeps = connection_thread_sleeps() - sleeps_before;
  std::string expected;  // the pty ends each line with CR LF
  for (int i = 1; i <= 2500000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(c.out.size(), expected.size());
  EXPECT_TRUE(c.out == expected);
  // The gathering's waits (one a millisecond at most), and per 32 KiB one more for what else wakes
  // the thread: top-ups and their answers, the reader taking its events.
  const long allowed = static_cast<long>(elapsed_ms) + static_cast<long>(c.out.size() / (32 * 1024));
  EXPECT_LE(sleeps, allowed) << c.out.size() << " bytes in " << elapsed_ms << " ms";
}

// Output and errors by turns cannot be merged into fewer events: an idle reader's queue fills by
// its count of events long before its byte bound, the server waits, and every piece still arrives
// in order on its own stream.
TEST(SshChannels, many_small_pieces_by_turns_fill_the_event_bound_and_lose_nothing) {
  Bench bench;
  auto connection = bench.connect();
  auto channel = bench.exec(*connection, "i=0; while [ $i -lt 3000 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto c = bench.runner.run(collect(channel));
  std::string out, err;
  for (int i = 0; i < 3000; ++i) {
    out += "o" + std::to_string(i) + "\n";
    err += "e" + std::to_string(i) + "\n";
  }
  EXPECT_TRUE(c.out == out);
  EXPECT_TRUE(c.err == err);
  EXPECT_EQ(c.order.back(), "closed");
}

TEST(SshChannelState, inbound_room_ends_at_the_byte_or_the_event_bound) {
  ssh::detail::ChannelState state;
  EXPECT_EQ(state.inbound_room_locked(), ssh::kChannelInboundBytes);
  for (std::size_t i = 0; i < ssh::kChannelInboundMessages; ++i) {
    EXPECT_GT(state.inbound_room_locked(), 0u) << i;
    state.queue_locked(ssh::ChannelData{{'x'}, i % 2 == 0});  // by turns: never merged
  }
  EXPECT_EQ(state.events.size(), ssh::kChannelInboundMessages);
  EXPECT_EQ(state.inbound_room_locked(), 0u);
  EXPECT_FALSE(state.refill_due_locked());
  while (state.events.size() > ssh::kChannelInboundMessages / 2) {
    state.inbound_bytes -= std::get<ssh::ChannelData>(state.events.front()).bytes.size();
    state.events.pop_front();
  }
  EXPECT_TRUE(state.refill_due_locked());
  // The byte bound alone: one large event.
  ssh::detail::ChannelState big;
  big.queue_locked(ssh::ChannelData{std::vector<std::uint8_t>(ssh::kChannelInboundBytes, 'y'), false});
  EXPECT_EQ(big.inbound_room_locked(), 0u);
}

// A reader that waits while data is queued for it (the connection completes it at the end of its
// pass, or once its read hold runs out) has not handled that data yet: later data queues behind
// it instead of going to the direct taker ahead of it.
TEST(SshChannelState, data_queued_for_a_waiting_reader_keeps_later_data_behind_it) {
  ssh::detail::ChannelState state;
  std::string direct;
  state.direct_data = [&](std::span<const std::uint8_t> bytes) {
    if (bytes.size() > 4) return false;  // small pieces only, as an echo
    direct.append(bytes.begin(), bytes.end());
    return true;
  };
  using Completion = ssh::detail::Completion<ssh::ChannelEvent>;
  state.reader = std::make_shared<Completion>(std::make_shared<Completion::Result>(1));
  auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  EXPECT_FALSE(state.queue_data_locked(bytes("ab"), false));  // nothing queued: taken directly
  EXPECT_TRUE(state.queue_data_locked(bytes("long piece"), false));
  EXPECT_TRUE(state.queue_data_locked(bytes("cd"), false));
  EXPECT_EQ(direct, "ab");
  std::optional<ssh::ChannelEvent> deliver;
  bool refill = false;
  ASSERT_TRUE(state.wake_reader_locked(deliver, refill));
  const auto& data = std::get<ssh::ChannelData>(*deliver);
  EXPECT_EQ(std::string(data.bytes.begin(), data.bytes.end()), "long piececd");
  EXPECT_TRUE(state.events.empty());
  EXPECT_EQ(state.inbound_bytes, 0u);
}

// A read hold changes when a waiting reader is woken, never what it gets: every byte in order and
// then the end, for holds from none to longer than the whole output takes.
TEST(SshChannels, a_read_hold_delivers_every_byte_and_the_end_in_order) {
  Bench bench;
  auto connection = bench.connect();
  for (auto hold : {0ms, 1ms, 20ms, 500ms}) {
    auto channel = bench.exec(*connection, "seq 1 200000; echo done >&2; exit 3");
    channel->set_read_hold(hold);
    auto c = bench.runner.run(collect(channel));
    EXPECT_TRUE(c.out == numbers(200000)) << "hold " << hold.count() << " ms: " << c.out.size() << " bytes";
    EXPECT_EQ(c.err, "done\n") << "hold " << hold.count() << " ms";
    EXPECT_EQ(c.order, (std::vector<std::string>{"data", "eof", "exit 3", "closed"})) << "hold " << hold.count() << " ms";
  }
}

TEST(SshChannels, cancelled_reads_lose_nothing) {
  Bench bench;
  auto connection = bench.connect();
  // Nothing comes before the command reads its go-ahead: the first reads are certainly cancelled.
  auto channel = bench.exec(*connection, "read go; seq 1 100000");
  auto received = bench.runner.run([&]() -> asio::awaitable<std::pair<std::string, int>> {
    int cancelled = 0;
    for (int i = 0; i < 20; ++i) {
      auto event = co_await ssh::within(std::chrono::milliseconds(1), channel->read());
      if (!event) ++cancelled;
    }
    co_await write_text(channel, "go\n");
    std::string out;
    for (;;) {
      // Every read races a timer that often wins; a read that loses must not have taken anything.
      auto event = co_await ssh::within(std::chrono::microseconds(200), channel->read());
      if (!event) {
        ++cancelled;
        continue;
      }
      if (auto* data = std::get_if<ssh::ChannelData>(&*event)) out.append(data->bytes.begin(), data->bytes.end());
      if (ssh::is_final_event(*event)) break;
    }
    co_return std::make_pair(out, cancelled);
  }());
  EXPECT_TRUE(received.first == numbers(100000));
  EXPECT_GE(received.second, 20);
}

TEST(SshChannels, writes_wait_for_room_and_arrive_whole) {
  Bench bench;
  auto connection = bench.connect();
  auto channel = bench.exec(*connection, "sha256sum");
  std::string payload;
  for (int i = 0; payload.size() < 6 * 1024 * 1024; ++i) payload += "line " + std::to_string(i) + "\n";
  bench.runner.run([&]() -> asio::awaitable<void> {
    for (std::size_t at = 0; at < payload.size(); at += 100000) {
      std::size_t n = std::min<std::size_t>(100000, payload.size() - at);
      std::vector<std::uint8_t> chunk(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                      payload.begin() + static_cast<std::ptrdiff_t>(at + n));
      co_await channel->write(chunk);
    }
    channel->send_eof();
  }());
  auto c = bench.runner.run(collect(channel));
  auto expected = run_checked({"sha256sum"}, {}, payload);
  EXPECT_EQ(c.out, expected);
}

TEST(SshChannels, rekeying_in_the_middle_of_transfers_through_a_jump_host) {
  Bench bench(2);
  ssh::RouteOptions options;
  options.tuning.rekey_bytes = 512 * 1024;  // a rekey every half megabyte on both hops
  auto connection = bench.connect(nullptr, options);
  auto channel = bench.exec(*connection, "seq 1 600000 | sha256sum; seq 1 600000");
  auto c = bench.runner.run(collect(channel));
  const std::string body = numbers(600000);
  EXPECT_TRUE(c.out.substr(c.out.find('\n') + 1) == body);
  EXPECT_EQ(c.out.substr(0, c.out.find('\n') + 1), run_checked({"sha256sum"}, {}, body));
}

ssh::DirectTcpipTarget to_local(std::uint16_t port) {
  ssh::DirectTcpipTarget target;
  target.host = "127.0.0.1";
  target.port = port;
  return target;
}

TEST(SshChannels, direct_tcpip_channel_reaches_a_local_service) {
  Bench bench;
  TcpEchoServer echo;
  auto connection = bench.connect();
  ssh::DirectTcpipTarget target = to_local(echo.port());
  auto channel = bench.runner.run(connection->open_direct_tcpip(target));
  bench.runner.run(write_text(channel, "ping"));
  EXPECT_EQ(bench.runner.run(read_until(channel, "ping")), "ping");
  channel->send_eof();
  auto c = bench.runner.run(collect(channel));
  EXPECT_EQ(c.order, (std::vector<std::string>{"eof", "closed"}));

  target.port = closed_port();
  std::string error;
  try {
    bench.runner.run(connection->open_direct_tcpip(target));
  } catch (const core::Error& e) {
    error = e.outermost();
  }
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
  EXPECT_TRUE(connection->is_open());
}

// Sends `sent` into a tunnel to an echo service, shuts its write side, and gives back what came
// back until the far end closed.
// What came back through a tunnel, and how the exchange ended: "closed" when the far end closed
// after its echo, otherwise what stopped it (a stall of a minute, a poll error), so a failure says
// which way it went wrong.
struct Echo {
  std::string received;
  std::size_t written = 0;
  std::string ended;
};

Echo echo_through(int tunnel, const std::string& sent) {
  Echo echo;
  std::string& received = echo.received;
  std::size_t& written = echo.written;
  bool shut = false;
  while (true) {
    pollfd p{tunnel, static_cast<short>(POLLIN | (written < sent.size() ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, 60000);
    if (ready == 0) {
      echo.ended = "nothing moved for 60 s";
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      echo.ended = std::string("poll failed: ") + std::strerror(errno);
      break;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(tunnel, sent.data() + written, std::min<std::size_t>(65536, sent.size() - written), MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    if (written == sent.size() && !shut) {
      ::shutdown(tunnel, SHUT_WR);
      shut = true;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = ::recv(tunnel, buffer, sizeof buffer, 0);
      if (n == 0) {  // the far end closed after echoing everything
        echo.ended = "closed";
        break;
      }
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        echo.ended = std::string("receive failed: ") + std::strerror(errno);
        break;
      }
    }
  }
  return echo;
}

// The offset of the first byte where two strings differ (the shorter one's size if one is a prefix).
std::size_t first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

void expect_echoed_whole(const Echo& echo, const std::string& sent) {
  EXPECT_TRUE(echo.received == sent) << "sent " << echo.written << " of " << sent.size() << ", received "
                                     << echo.received.size() << ", first difference at "
                                     << first_difference(echo.received, sent) << ", ended: " << echo.ended;
}

std::string letters(std::size_t size) {
  std::string s(size, 'x');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(SshChannels, tunnel_socket_carries_a_stream_both_ways_and_ends_it) {
  Bench bench;
  TcpEchoServer echo;
  auto connection = bench.connect();
  ssh::DirectTcpipTarget target = to_local(echo.port());
  core::UniqueFd tunnel = bench.runner.run(connection->open_tunnel(target));
  std::string sent = letters(4 << 20);
  expect_echoed_whole(echo_through(tunnel.get(), sent), sent);
  EXPECT_TRUE(connection->is_open());
}

// ---- the receive window ----

TEST(SshChannels, a_reader_that_waits_still_lets_the_server_fill_a_2_MiB_window) {
  Bench bench;
  auto connection = bench.connect();
  // The command writes 4 MiB in pieces of 16 KiB and counts the pieces in a file as it goes; how far
  // it gets while nobody reads shows how much the client let the server send.
  fs::path progress = test_user().home / ("pieces-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(progress, ec);
  auto channel = bench.exec(*connection, "i=0; while [ $i -lt 256 ]; do head -c 16384 /dev/zero; i=$((i+1)); echo $i > " +
                                             progress.string() + "; done");
  auto written = [&] {
    std::ifstream in(progress);
    long pieces = 0;
    in >> pieces;
    return pieces * 16384;
  };
  // About 1.4 MB is all libssh's own window management would let through before the reader reads.
  EXPECT_TRUE(eventually([&] { return written() >= 2000000; }, std::chrono::seconds(30))) << written();
  auto c = bench.runner.run(collect(channel));
  EXPECT_EQ(c.out.size(), std::size_t{4} << 20);
  EXPECT_EQ(c.order, (std::vector<std::string>{"data", "eof", "exit 0", "closed"}));
  fs::remove(progress, ec);
}

// A reader that keeps taking a little at a time must still hold the server to about one window
// ahead of it: what it has not read yet may not pile up in the client while the command runs on.
// Stdout and stderr each have a buffer of their own in libssh, and each is read out of it.
TEST(SshChannels, a_reader_that_takes_a_little_at_a_time_keeps_the_server_about_a_window_ahead) {
  for (const bool on_stderr : {false, true}) {
    SCOPED_TRACE(on_stderr ? "stderr" : "stdout");
    Bench bench;
    auto connection = bench.connect();
    fs::path progress = test_user().home / ("trickle-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove(progress, ec);
    const long pieces = 128;  // 32 MiB in pieces of 256 KiB
    auto channel = bench.exec(*connection, "i=0; while [ $i -lt " + std::to_string(pieces) +
                                               " ]; do head -c 262144 /dev/zero" + (on_stderr ? " >&2" : "") +
                                               "; i=$((i+1)); echo $i > " + progress.string() + "; done");
    auto written = [&] {
      std::ifstream in(progress);
      long n = 0;
      in >> n;
      return static_cast<std::size_t>(n) * 262144;
    };
    // Once the server has written all it may: its progress stays put for a while. On a loaded
    // machine it may take long to get there, so the reader gives it that time, now and then.
    auto server_settled = [&] {
      std::size_t last = written();
      auto still_since = std::chrono::steady_clock::now();
      const auto give_up = still_since + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t w = written();
        if (w != last) {
          last = w;
          still_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(250)) {
          return;
        }
      }
    };
    // About a millisecond per 4 KiB taken: far slower than the server can send.
    std::size_t got = 0;
    std::size_t furthest_ahead = 0;
    std::size_t next_settle = 0;
    while (got < (std::size_t{8} << 20)) {
      if (got >= next_settle) {
        server_settled();
        next_settle += std::size_t{512} << 10;
      }
      auto event = bench.runner.run(channel->read());
      auto* data = std::get_if<ssh::ChannelData>(&event);
      ASSERT_NE(data, nullptr) << describe(event);
      ASSERT_EQ(data->is_stderr, on_stderr);
      got += data->bytes.size();
      const std::size_t w = written();  // 0 while the command rewrites the file
      if (w > got) furthest_ahead = std::max(furthest_ahead, w - got);
      std::this_thread::sleep_for(std::chrono::microseconds(data->bytes.size() / 4));
    }
    // The window (2 MiB), the channel's queue (256 KiB), a piece the command has written but not
    // yet counted (256 KiB), the pipe and an event in hand: under 3 MiB, and 4 MiB leaves room. A
    // client that let the window open again for every small read of stderr let the server get
    // 6 MB ahead here.
    EXPECT_LT(furthest_ahead, std::size_t{4} << 20);
    auto rest = bench.runner.run(collect(channel));
    EXPECT_EQ(got + (on_stderr ? rest.err : rest.out).size(), std::size_t{32} << 20);
    EXPECT_EQ(rest.order.back(), "closed");
    fs::remove(progress, ec);
  }
}

// The numbers after `marker` on the first log line that holds it, as "a b c".
std::string logged_after(const std::string& log, const std::string& marker) {
  auto at = log.find(marker);
  if (at == std::string::npos) return "";
  auto end = log.find_first_of("\r\n", at);
  return log.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

// What the client asks for on the wire, as the server's debug log records it. libssh 0.10 chooses
// the group-exchange sizes and a channel's first window and largest packet itself, with no option
// to set them: the sizes it asks for are pinned here so a library update that changes them is seen.
// The window is ours to grow, and it is grown to 2 MiB as soon as the channel is open.
TEST(SshWire, group_exchange_sizes_and_channel_window_and_packet_as_the_server_sees_them) {
  Bench bench(1, {"KexAlgorithms diffie-hellman-group-exchange-sha256"}, "DEBUG3");
  auto connection = bench.connect();
  auto channel = bench.exec(*connection, "head -c 3000000 /dev/zero");
  auto c = bench.runner.run(collect(channel));
  EXPECT_EQ(c.out.size(), 3000000u);
  const std::string log = bench.servers[0]->log();

  // Minimum, preferred and maximum group size in bits.
  EXPECT_EQ(logged_after(log, "mm_answer_moduli: got parameters: "), "2048 2048 8192") << log;
  // The channel open: libssh's first window of 64,000 bytes and packets of at most 32,768 bytes.
  const std::string open = logged_after(log, "server_input_channel_open: ctype session rchan ");
  EXPECT_NE(open.find(" win 64000 max 32768"), std::string::npos) << log;
  // The first adjustment takes the window to 2 MiB.
  const std::string adjust = logged_after(log, ": rcvd adjust ");
  ASSERT_FALSE(adjust.empty()) << log;
  EXPECT_EQ(64000 + std::stoul(adjust), 2097152u) << log;
}

// Like collect(), pausing now and then as a busy reader does.
asio::awaitable<std::string> collect_slowly(std::shared_ptr<ssh::SshChannel> channel) {
  std::string out;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int events = 0;; ++events) {
    auto event = co_await channel->read();
    if (auto* data = std::get_if<ssh::ChannelData>(&event)) out.append(data->bytes.begin(), data->bytes.end());
    if (ssh::is_final_event(event)) co_return out;
    if (events % 50 == 49) {
      timer.expires_after(std::chrono::milliseconds(30));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<void> write_all_then_eof(std::shared_ptr<ssh::SshChannel> channel, std::string text) {
  for (std::size_t at = 0; at < text.size(); at += 100000) {
    std::string_view piece = std::string_view(text).substr(at, 100000);
    co_await channel->write(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
  }
  channel->send_eof();
}

TEST(SshChannels, transfers_over_a_long_link_through_a_jump_host_arrive_whole) {
  Bench bench;
  // Both hops reach the one server through links of 20 ms each way: every window top-up of the
  // tunnel and of the channels inside it crosses them.
  LatencyProxy near(bench.servers[0]->port(), std::chrono::milliseconds(20));
  LatencyProxy far(bench.servers[0]->port(), std::chrono::milliseconds(20));
  for (auto* proxy : {&near, &far})
    bench.store->trust_host_key("127.0.0.1:" + std::to_string(proxy->port()), bench.servers[0]->host_key().algorithm,
                                bench.servers[0]->host_key().fingerprint);
  auto route = key_hop(far.port(), bench.key.private_key);
  route.jump_hosts.push_back(key_hop(near.port(), bench.key.private_key));
  auto connection = bench.runner.run(ssh::connect_ssh_route(route, bench.store, {}, nullptr, nullptr));

  // From the server, to a reader that keeps pausing.
  auto output = bench.exec(*connection, "seq 1 1000000");
  EXPECT_TRUE(bench.runner.run(collect_slowly(output)) == numbers(1000000));

  // To the server: its digest of what it got.
  const std::string body = letters(6 << 20);
  auto input = bench.exec(*connection, "sha256sum");
  bench.runner.run(write_all_then_eof(input, body));
  EXPECT_EQ(bench.runner.run(collect(input)).out, run_checked({"sha256sum"}, {}, body));

  // Both ways at once through a relayed direct-tcpip channel.
  TcpEchoServer echo;
  ssh::DirectTcpipTarget target = to_local(echo.port());
  core::UniqueFd tunnel = bench.runner.run(connection->open_tunnel(target));
  const std::string sent = letters(4 << 20);
  expect_echoed_whole(echo_through(tunnel.get(), sent), sent);
  EXPECT_TRUE(connection->is_open());
}

// ---- wake-ups the connection's thread must not miss ----

// Writes `piece` into a channel running `cat` and waits for its echo, turn after turn; gives the
// first turn whose echo did not come back within `limit`, or -1.
asio::awaitable<int> echo_by_turns(std::shared_ptr<ssh::SshChannel> channel, std::string piece, int turns,
                                   std::chrono::seconds limit) {
  for (int turn = 0; turn < turns; ++turn) {
    if (!co_await ssh::within(limit, write_text(channel, piece))) co_return turn;
    auto echoed = co_await ssh::within(limit, read_until(channel, piece));
    if (!echoed || *echoed != piece) co_return turn;
  }
  co_return -1;
}

// Request and answer by turns, as small SFTP requests go: each request is written the moment the
// answer before it is read, while the connection's thread is still busy with that answer (topping
// up the channel's window reads the session, and libssh then polls the wake-up descriptor too).
// Keepalives are a minute apart here, so a request the thread slept on would wait for the next
// one; each turn gets 5 s, which only a missed wake-up exceeds. With a read hold, the first piece
// of each echo comes after a quiet spell and wakes the reader at once, and the rest waits for the
// hold with nothing else happening on the connection: a hold only the keepalive ended would take
// the turn past its 5 s too.
TEST(SshChannels, requests_written_as_answers_arrive_are_never_left_until_the_keepalive) {
  struct Case {
    std::chrono::milliseconds read_hold;
    int turns;
  };
  for (const auto& [read_hold, turns] : {Case{0ms, 3000}, Case{100ms, 20}}) {
    Bench bench;
    ssh::RouteOptions options;
    options.tuning.keepalive_interval = std::chrono::seconds(60);
    auto connection = bench.connect(nullptr, options);
    auto channel = bench.exec(*connection, "cat");
    channel->set_read_hold(read_hold);
    EXPECT_EQ(bench.runner.run(echo_by_turns(channel, letters(16 * 1024), turns, std::chrono::seconds(5))), -1)
        << "read hold " << read_hold.count() << " ms";
    EXPECT_TRUE(connection->is_open());
  }
}

// Everything a stream socket delivers until its end, or until a read waits 5 s.
// Reads the socket to its end (or 5 s of silence). A busy reader reads in `piece`-byte pieces
// and pauses 1 ms after every `pause_every` reads.
std::string read_to_end(int fd, std::size_t piece = 65536, int pause_every = 0) {
  std::string received;
  std::vector<char> buffer(piece);
  for (int reads = 1;; ++reads) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(n));
    if (pause_every > 0 && reads % pause_every == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return received;
}

// A local reader that stops reading for a while: the relay's buffer fills, libssh holds the rest of
// what arrived, and the server waits at the end of the window it was given. When the reader goes on,
// nothing more comes from the server until the relay has passed on what libssh holds and given the
// window back, so the relay must do that without waiting for a packet. Keepalives are a minute apart
// here; every read gets 5 s, which only a relay asleep on held bytes exceeds.
TEST(SshChannels, a_tunnel_reader_that_pauses_gets_the_rest_without_waiting_for_the_keepalive) {
  Bench bench;
  ssh::RouteOptions options;
  options.tuning.keepalive_interval = std::chrono::seconds(60);
  auto connection = bench.connect(nullptr, options);
  const std::string body = letters(16 << 20);
  for (int pause = 0; pause < 3; ++pause) {
    OneShotSource source(body);
    core::UniqueFd tunnel = bench.runner.run(connection->open_tunnel(to_local(source.port())));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::string received = read_to_end(tunnel.get());
    EXPECT_EQ(received.size(), body.size()) << "pause " << pause;
    EXPECT_TRUE(received == body) << "pause " << pause;
  }
  EXPECT_TRUE(connection->is_open());
}

// Bytes a window top-up takes out of libssh when the channel has no room are held back, and what
// the server sends behind them must wait for them: a packet that a later poll takes in, when the
// consumer has room again, must not overtake them. That moment (no room at the top-up, room right
// after) is rare, so here every top-up waits for the server's next packet and holds it back as if
// the channel were full. Numbered lines from the server still reach a channel's reader and a
// relay's socket whole and in order.
TEST(SshChannels, bytes_held_back_by_a_window_top_up_stay_ahead_of_later_packets) {
  Bench bench;
  ssh::RouteOptions options;
  options.tuning.top_up_holds_next_packet = true;
  auto connection = bench.connect(nullptr, options);
  const int lines = 2000000;  // about 15 MB: dozens of top-ups
  const std::string expected = numbers(lines);
  struct Case {
    const char* name;
    std::function<std::string()> receive;
  };
  const Case cases[] = {
      {"channel read by a reader that pauses",
       [&] { return bench.runner.run(collect_slowly(bench.exec(*connection, "seq 1 " + std::to_string(lines)))); }},
      {"relay to a local socket",
       [&] {
         OneShotSource source(expected);
         core::UniqueFd tunnel = bench.runner.run(connection->open_tunnel(to_local(source.port())));
         return read_to_end(tunnel.get());
       }},
  };
  for (const auto& c : cases) {
    const std::string received = c.receive();
    const auto differs = std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
    EXPECT_EQ(received.size(), expected.size()) << c.name;
    EXPECT_TRUE(received == expected) << c.name << ": first difference at byte "
                                      << (differs.first - received.begin());
  }
  EXPECT_TRUE(connection->is_open());
}

// A relay with little more room than a packet or two, read by a reader that pauses: a read of
// what libssh holds for the channel can end exactly where libssh's buffer ends, and the next read
// then finds libssh empty and handles the packets waiting on the socket first (the test option
// makes sure some are waiting). This channel's pass through take_data and use up the relay's room,
// so that read must be sized by the room left after them, or the bytes it returns have nowhere to
// go: 256 or 512 bytes went missing on the first tunnel of nearly every connection here before.
TEST(SshChannels, a_relay_with_little_room_passes_on_every_byte_of_packets_that_arrive_as_it_reads) {
  Bench bench;
  const std::string expected = numbers(60000);  // about 350 KB
  for (std::size_t room : {std::size_t{33024}, std::size_t{40960}, std::size_t{65536}}) {
    for (int connections = 0; connections < 4; ++connections) {
      ssh::RouteOptions options;
      options.tuning.relay_buffer_bytes = room;
      options.tuning.held_reads_wait_for_packets = true;
      auto connection = bench.connect(nullptr, options);
      for (int tunnel_index = 0; tunnel_index < 2; ++tunnel_index) {
        OneShotSource source(expected);
        core::UniqueFd tunnel = bench.runner.run(connection->open_tunnel(to_local(source.port())));
        const std::string received = read_to_end(tunnel.get(), 4096, 64);
        const auto differs = std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
        EXPECT_TRUE(received == expected) << room << " bytes of room, tunnel " << tunnel_index << ": "
                                          << received.size() << " of " << expected.size()
                                          << " bytes, first difference at byte " << (differs.first - received.begin());
      }
      EXPECT_TRUE(connection->is_open());
    }
  }
}

// A destination that sends its reply and goes away while the client is still sending, to a client
// that reads slowly: once the reply is out of the relay, what the kernel still queues for the
// client must reach it. Closed at once with the client's bytes unread, the relay's socket answered
// with a reset that threw the queued tail away (most of the reply, here).
TEST(SshChannels, a_slow_client_gets_the_whole_reply_of_a_destination_that_ends_while_it_sends) {
  Bench bench;
  auto connection = bench.connect();
  const std::string reply = numbers(1500000);  // about 10 MB
  std::uint16_t destination_port = 0;
  core::UniqueFd destination_listener(listen_on_loopback(1, destination_port));
  std::thread destination([&] {
    core::UniqueFd fd(::accept4(destination_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    for (std::size_t at = 0; fd && at < reply.size();) {
      ssize_t n = ::send(fd.get(), reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
    // The end, then the close once sshd has taken every byte (a reset would drop the rest here).
    ::shutdown(fd.get(), SHUT_WR);
    for (int waited = 0; waited < 60000; ++waited) {
      int unsent = 0;
      if (::ioctl(fd.get(), SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::uint16_t local_port = 0;
  core::UniqueFd local_listener(listen_on_loopback(1, local_port));
  core::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 8192;
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(local_port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  core::UniqueFd served(::accept4(local_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  bench.runner.run(connection->relay_direct_tcpip(to_local(destination_port), std::move(served)));
  std::thread writer([&] {
    const std::string chatter(65536, 'x');
    while (::send(client.get(), chatter.data(), chatter.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the reply piles up meanwhile
  const std::string received = read_to_end(client.get(), 4096, 16);
  ::shutdown(client.get(), SHUT_RDWR);
  writer.join();
  destination.join();
  const auto differs = std::mismatch(received.begin(), received.end(), reply.begin(), reply.end());
  EXPECT_TRUE(received == reply) << received.size() << " of " << reply.size()
                                 << " bytes, first difference at byte " << (differs.first - received.begin());
  EXPECT_TRUE(connection->is_open());
}

// ---- the end of the transport ----

// Reads until the final event and returns it together with the record as it stood at that moment.
std::pair<std::string, std::optional<ssh::TransportDisconnect>> final_event_and_record(
    Bench& bench, const std::shared_ptr<ssh::SshChannel>& channel, const std::shared_ptr<ssh::DisconnectSlot>& slot) {
  for (;;) {
    auto event = bench.runner.run(channel->read());
    if (ssh::is_final_event(event)) {
      std::lock_guard lock(slot->mutex);
      return {describe(event), slot->record};
    }
  }
}

TEST(SshTransportEnd, keepalive_time_out_is_recorded_before_channels_learn_of_it) {
  Bench bench;
  auto slot = std::make_shared<ssh::DisconnectSlot>();
  ssh::RouteOptions options;
  options.tuning.keepalive_interval = std::chrono::milliseconds(200);
  auto connection = bench.connect(slot, options);
  auto channel = bench.exec(*connection, "sleep 60");
  bench.servers[0]->pause();
  auto [event, record] = final_event_and_record(bench, channel, slot);
  bench.servers[0]->resume();
  EXPECT_EQ(event, "gone");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message, "SSH hop 1/1: SSH keepalive timed out waiting for the server");
  EXPECT_TRUE(record->retryable);
  EXPECT_FALSE(connection->is_open());
  // Nothing more is accepted.
  std::string error;
  try {
    bench.exec(*connection, "true");
  } catch (const core::Error& e) {
    error = e.outermost();
  }
  EXPECT_EQ(error, "SSH keepalive timed out waiting for the server");
}

TEST(SshTransportEnd, keepalives_that_are_answered_keep_an_idle_connection) {
  Bench bench;
  auto slot = std::make_shared<ssh::DisconnectSlot>();
  ssh::RouteOptions options;
  options.tuning.keepalive_interval = std::chrono::milliseconds(500);
  auto connection = bench.connect(slot, options);
  // Ten intervals of silence from us: only the keepalives' replies come back. (Generous: a
  // server that did not answer for four intervals would end it.)
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_TRUE(connection->is_open());
  EXPECT_EQ(bench.runner.run(collect(bench.exec(*connection, "echo alive"))).out, "alive\n");
  std::lock_guard lock(slot->mutex);
  EXPECT_FALSE(slot->record);
}

TEST(SshTransportEnd, a_killed_server_is_an_interrupted_transport) {
  Bench bench;
  auto slot = std::make_shared<ssh::DisconnectSlot>();
  auto connection = bench.connect(slot);
  auto channel = bench.exec(*connection, "sleep 60");
  bench.servers[0]->kill_all();
  auto [event, record] = final_event_and_record(bench, channel, slot);
  EXPECT_EQ(event, "gone");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message, "SSH hop 1/1: SSH transport was interrupted");
  EXPECT_TRUE(record->retryable);
  EXPECT_FALSE(connection->is_open());
}

TEST(SshTransportEnd, losing_the_middle_hop_names_hop_two_of_three) {
  Bench bench(3);
  auto slot = std::make_shared<ssh::DisconnectSlot>();
  auto connection = bench.connect(slot);
  auto channel = bench.exec(*connection, "sleep 60");
  bench.servers[1]->kill_all();
  auto [event, record] = final_event_and_record(bench, channel, slot);
  EXPECT_EQ(event, "gone");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message, "SSH hop 2/3: SSH transport was interrupted");
  EXPECT_TRUE(record->retryable);
  // The first hop itself is still fine until the route is dropped.
  EXPECT_TRUE(connection->previous()->previous()->is_open());
  connection.reset();
  channel.reset();
  EXPECT_TRUE(eventually([] { return ssh::SshConnection::live_threads() == 0; }));
}

}  // namespace
