// connect_ssh_route against real sshd instances on 127.0.0.1: stage reports over one and several
// hops, host-key challenges and pins, network failures and their transient marking, time-outs,
// and cancellation through the connection attempt releasing everything it opened.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"
#include "fixtures/ssh_harness.h"
#include "ssh/route_connect.h"
#include "storage/hosts.h"

namespace {

using namespace fixtures;
using Trace = std::vector<std::string>;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reads the whole file in binary mode so a byte-for-byte comparison of contents is possible; a
// file that cannot be opened yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a failed connect leaves behind: the outermost error message, plus the optional kind and
// JSON payload that the tests below match on (for example "HostKeyChallenge" or
// "TransientSshConnect").
struct Failure {
  std::string message;
  std::optional<std::string> kind;
  std::optional<core::Json> payload;
};

// The connect's error, or none when it succeeded (the connection is dropped at once).
std::optional<Failure> connect_error(CoroRunner& runner, models::ResolvedConnectConfig route,
                                     std::shared_ptr<storage::HostStore> store, ssh::ProgressSink progress = {},
                                     ssh::RouteOptions options = {}) {
  // The returned connection is discarded at once, so a successful connect is torn down before this
  // returns; exceptions other than core::Error are not caught and fail the test.
  try {
    runner.run(ssh::connect_ssh_route(std::move(route), std::move(store), std::move(progress), nullptr, nullptr, options));
  } catch (const core::Error& e) {
    return Failure{e.outermost(), e.kind(), e.payload()};
  }
  return std::nullopt;
}

std::string where(std::uint64_t hop, std::uint64_t total, std::uint16_t port) {
  return "SSH hop " + std::to_string(hop) + "/" + std::to_string(total) + " (127.0.0.1:" + std::to_string(port) + ")";
}

// A route of servers, each authenticated with the same key; the last one is the target.
struct Route {
  // Temporary home directory holding the client key, the store and, in some tests,
  // ~/.ssh/known_hosts.
  TempHome home;
  KeyPair key;
  // One server per hop in route order; index 0 is the first jump host and back() is the target.
  std::vector<std::unique_ptr<SshdServer>> servers;
  // Host store opened on the temporary home; none of the servers' keys are pinned in it until
  // trust_all or trust is called.
  std::shared_ptr<storage::HostStore> store;

  // Generates one client key, then starts `hops` servers that all authorize it; `adjust` receives
  // each server's index, so a test can change a single hop. The store is opened only after every
  // server has started.
  explicit Route(std::size_t hops, const std::function<void(SshdConfig&, std::size_t)>& adjust = {}) {
    key = generate_key(home.dir("keys"), "id");
    for (std::size_t i = 0; i < hops; ++i) {
      SshdConfig config;
      config.authorized_keys = {key.public_line};
      if (adjust) adjust(config, i);
      servers.push_back(std::make_unique<SshdServer>(config));
    }
    store = open_store(home.root());
  }
  void trust_all() {
    for (auto& s : servers) trust(*store, *s);
  }
  // Turns the server list into a connect config: the last server becomes the target, and each
  // earlier one is appended to jump_hosts in order. With three servers, jump_hosts is [s0, s1] and
  // the target is s2, so hop numbers follow server indices plus one.
  models::ResolvedConnectConfig config() const {
    auto target = key_hop(servers.back()->port(), key.private_key);
    for (std::size_t i = 0; i + 1 < servers.size(); ++i)
      target.jump_hosts.push_back(key_hop(servers[i]->port(), key.private_key));
    return target;
  }
};

// Execs `command` on a session channel and concatenates every ChannelData payload until a final
// event arrives; other event types are skipped. Data is appended before the final check, so bytes
// carried by the last event are kept.
std::string run_command(CoroRunner& runner, ssh::SshConnection& connection, const std::string& command) {
  ssh::SessionChannelRequest request;
  request.start = ssh::SessionChannelRequest::Start::Exec;
  request.command = command;
  auto channel = runner.run(connection.open_session(request));
  std::string out;
  for (;;) {
    auto event = runner.run(channel->read());
    if (auto* data = std::get_if<ssh::ChannelData>(&event)) out.append(data->bytes.begin(), data->bytes.end());
    if (ssh::is_final_event(event)) break;
  }
  return out;
}

// A direct connection is expected to report six stages in a fixed order, each tagged with the hop
// number.
TEST(SshRouteConnect, one_hop_reports_every_stage_with_hop_and_total) {
  Route route(1);
  route.trust_all();
  CoroRunner runner;
  ProgressRecorder progress;
  auto connection =
      runner.run(ssh::connect_ssh_route(route.config(), route.store, progress.sink(), nullptr, nullptr));
  // The trace entries are "hop:stage"; the first hop reaches its server through DNS and TCP.
  EXPECT_EQ(progress.trace(), (Trace{"1:dns", "1:tcp", "1:handshake", "1:hostKey", "1:authentication", "1:authenticated"}));
  for (const auto& e : progress.events()) {
    EXPECT_EQ(e.host, "127.0.0.1");
    EXPECT_EQ(e.port, route.servers[0]->port());
    EXPECT_EQ(e.total, 1u);
  }
  EXPECT_EQ(connection->hop(), 1u);
  EXPECT_EQ(run_command(runner, *connection, "echo through"), "through\n");
}

// Later hops report "tunnel" in place of dns and tcp, because they are reached through the
// previous hop rather than over a socket of their own.
TEST(SshRouteConnect, three_hops_tunnel_through_each_jump_host_and_release_together) {
  Route route(3);
  route.trust_all();
  CoroRunner runner;
  ProgressRecorder progress;
  auto connection =
      runner.run(ssh::connect_ssh_route(route.config(), route.store, progress.sink(), nullptr, nullptr));
  EXPECT_EQ(progress.trace(), (Trace{"1:dns", "1:tcp", "1:handshake", "1:hostKey", "1:authentication",
                                     "1:authenticated", "2:tunnel", "2:handshake", "2:hostKey", "2:authentication",
                                     "2:authenticated", "3:tunnel", "3:handshake", "3:hostKey", "3:authentication",
                                     "3:authenticated"}));
  for (const auto& e : progress.events()) {
    EXPECT_EQ(e.total, 3u);
    // Hop numbers are 1-based, so hop 2 must carry the port of servers[1].
    EXPECT_EQ(e.port, route.servers[e.hop - 1]->port());
  }
  EXPECT_EQ(connection->hop(), 3u);
  EXPECT_EQ(connection->previous()->hop(), 2u);
  // One live thread is expected for each hop's connection, so three hops give three.
  EXPECT_EQ(ssh::SshConnection::live_threads(), 3u);
  // The command runs on the target: its sshd serves the session.
  EXPECT_EQ(run_command(runner, *connection, "echo $SSH_CONNECTION | cut -d' ' -f4"),
            std::to_string(route.servers[2]->port()) + "\n");
  // Dropping only the target must also release the jump connections it holds through previous();
  // both the thread count and each server's sessions are polled, because teardown is asynchronous.
  connection.reset();
  EXPECT_TRUE(eventually([] { return ssh::SshConnection::live_threads() == 0; }));
  // Every server sees its connection end.
  for (auto& server : route.servers)
    EXPECT_TRUE(eventually([&] { return server->session_processes().empty(); })) << server->log();
}

// An empty progress sink must be accepted; the test checks only that the connection comes up open.
TEST(SshRouteConnect, without_a_progress_channel_nothing_is_reported_and_it_connects) {
  Route route(2);
  route.trust_all();
  CoroRunner runner;
  auto connection = runner.run(ssh::connect_ssh_route(route.config(), route.store, {}, nullptr, nullptr));
  EXPECT_TRUE(connection->is_open());
}

// The ports 1000 to 1008 are never contacted: the limit of 8 jump hosts is checked before any
// stage is reported.
TEST(SshRouteConnect, nine_jump_hosts_are_refused_before_any_report) {
  TempHome home;
  auto store = open_store(home.root());
  auto target = local_hop(22, models::AuthType::Agent);
  for (int i = 0; i < 9; ++i) target.jump_hosts.push_back(local_hop(static_cast<std::uint16_t>(1000 + i), models::AuthType::Agent));
  CoroRunner runner;
  ProgressRecorder progress;
  auto failure = connect_error(runner, target, store, progress.sink());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "SSH route supports up to 8 jump hosts");
  EXPECT_TRUE(progress.events().empty());
}

// With nothing pinned and no known_hosts entry, the connect stops after the host-key stage with a
// challenge.
TEST(SshRouteConnect, unknown_key_is_a_challenge_until_trusted) {
  Route route(1);
  CoroRunner runner;
  ProgressRecorder progress;
  auto failure = connect_error(runner, route.config(), route.store, progress.sink());
  ASSERT_TRUE(failure);
  const auto& server = *route.servers[0];
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  // The message is "HOST_KEY_CHALLENGE:" followed by JSON, and the same JSON is carried as the
  // structured payload.
  ASSERT_EQ(failure->message.rfind("HOST_KEY_CHALLENGE:", 0), 0u) << failure->message;
  auto json = core::parse_json(failure->message.substr(std::string("HOST_KEY_CHALLENGE:").size()));
  core::Json expected = {{"status", "unknown"},      {"hostPort", host_port},
                         {"algorithm", "ssh-ed25519"}, {"fingerprint", server.host_key().fingerprint},
                         {"expectedFingerprint", nullptr}, {"hop", 1},
                         {"total", 1}};
  EXPECT_EQ(json, expected);
  EXPECT_EQ(failure->kind, "HostKeyChallenge");
  EXPECT_EQ(failure->payload, json);
  // Authentication is never reached, and check_host_key still returns nothing, so a challenge pins
  // nothing.
  EXPECT_EQ(progress.trace(), (Trace{"1:dns", "1:tcp", "1:handshake", "1:hostKey"}));
  EXPECT_FALSE(route.store->check_host_key(host_port));

  // The user trusts the key shown and connects again.
  route.store->trust_host_key(host_port, json["algorithm"], json["fingerprint"]);
  EXPECT_FALSE(connect_error(runner, route.config(), route.store));
}

// Only the first hop is pinned, so the challenge must come from hop 2 and carry that hop's host,
// port and number.
TEST(SshRouteConnect, a_challenge_on_a_later_hop_names_that_hop) {
  Route route(2);
  trust(*route.store, *route.servers[0]);
  CoroRunner runner;
  ProgressRecorder progress;
  auto failure = connect_error(runner, route.config(), route.store, progress.sink());
  ASSERT_TRUE(failure);
  ASSERT_TRUE(failure->payload);
  EXPECT_EQ((*failure->payload)["hostPort"], "127.0.0.1:" + std::to_string(route.servers[1]->port()));
  EXPECT_EQ((*failure->payload)["hop"], 2);
  EXPECT_EQ((*failure->payload)["total"], 2);
  EXPECT_EQ(progress.trace().back(), "2:hostKey");
  // The jump host's connection went with the failed connect.
  EXPECT_TRUE(eventually([] { return ssh::SshConnection::live_threads() == 0; }));
}

// The pinned fingerprint belongs to another key, so the payload must report both the pinned value
// and the one the server presented.
TEST(SshRouteConnect, a_pinned_key_that_differs_is_a_mismatch) {
  Route route(1);
  const std::string host_port = "127.0.0.1:" + std::to_string(route.servers[0]->port());
  route.store->trust_host_key(host_port, "ssh-ed25519", "SHA256:somebodyElsesKeyAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  CoroRunner runner;
  auto failure = connect_error(runner, route.config(), route.store);
  ASSERT_TRUE(failure && failure->payload);
  EXPECT_EQ((*failure->payload)["status"], "mismatch");
  EXPECT_EQ((*failure->payload)["expectedFingerprint"], "SHA256:somebodyElsesKeyAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ((*failure->payload)["fingerprint"], route.servers[0]->host_key().fingerprint);
}

// A matching known_hosts entry lets the connect pass and is copied into the store as a pin, while
// the file's bytes and modification time stay unchanged.
TEST(SshRouteConnect, known_hosts_entry_is_pinned_and_the_file_left_alone) {
  Route route(1);
  const auto& server = *route.servers[0];
  fs::path known_hosts = route.home.ssh_dir() / "known_hosts";
  write_lines(known_hosts, {"# a comment", server.known_hosts_line()});
  const std::string before = read_file(known_hosts);
  const auto mtime = fs::last_write_time(known_hosts);
  CoroRunner runner;
  EXPECT_FALSE(connect_error(runner, route.config(), route.store));
  EXPECT_EQ(route.store->check_host_key("127.0.0.1:" + std::to_string(server.port())), server.host_key().fingerprint);
  EXPECT_EQ(read_file(known_hosts), before);
  EXPECT_EQ(fs::last_write_time(known_hosts), mtime);
}

// The known_hosts line uses the "[host]:port" form for the server's port but holds an unrelated
// key.
TEST(SshRouteConnect, a_wrong_known_hosts_entry_is_a_mismatch_and_nothing_is_pinned) {
  Route route(1);
  const auto& server = *route.servers[0];
  auto other = generate_key(route.home.dir("other"), "wrong_host_key");
  fs::path known_hosts = route.home.ssh_dir() / "known_hosts";
  // Drops the last space-separated field of the public key line, leaving "algorithm base64" for
  // the known_hosts entry.
  std::string wrong = other.public_line.substr(0, other.public_line.rfind(' '));
  write_lines(known_hosts, {"[127.0.0.1]:" + std::to_string(server.port()) + " " + wrong});
  const std::string before = read_file(known_hosts);
  CoroRunner runner;
  auto failure = connect_error(runner, route.config(), route.store);
  ASSERT_TRUE(failure && failure->payload);
  EXPECT_EQ((*failure->payload)["status"], "mismatch");
  // For a known_hosts mismatch, the expected value names the file rather than a fingerprint, and
  // nothing is pinned.
  EXPECT_EQ((*failure->payload)["expectedFingerprint"], "~/.ssh/known_hosts entry");
  EXPECT_FALSE(route.store->check_host_key("127.0.0.1:" + std::to_string(server.port())));
  EXPECT_EQ(read_file(known_hosts), before);

  // A pin decides before known_hosts is read.
  trust(*route.store, server);
  EXPECT_FALSE(connect_error(runner, route.config(), route.store));
}

// The server offers both ed25519 and rsa host keys, with rsa pinned and ed25519 listed in
// known_hosts; the connect succeeds only if the pinned algorithm is negotiated first.
TEST(SshRouteConnect, pinned_algorithm_leads_so_another_key_type_is_no_mismatch) {
  Route route(1, [](SshdConfig& c, std::size_t) { c.host_key_types = {"ed25519", "rsa"}; });
  const auto& server = *route.servers[0];
  const auto& rsa = server.host_key("rsa");
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  route.store->trust_host_key(host_port, rsa.algorithm, rsa.fingerprint);
  // known_hosts lists the ed25519 key: with a pin it must not reorder the preference either.
  write_lines(route.home.ssh_dir() / "known_hosts", {server.known_hosts_line("ed25519")});
  CoroRunner runner;
  auto failure = connect_error(runner, route.config(), route.store);
  // The streamed message is evaluated only when the expectation fails, which is when failure holds
  // a value.
  EXPECT_FALSE(failure) << failure->message;
}

// With HOME unset there is no known_hosts to consult, so an unpinned key is still treated as
// unknown and not as an error of another kind.
TEST(SshRouteConnect, without_a_home_directory_an_unpinned_key_is_unknown) {
  Route route(1);
  route.home.set_env("HOME", std::nullopt);
  CoroRunner runner;
  auto failure = connect_error(runner, route.config(), route.store);
  ASSERT_TRUE(failure && failure->payload);
  EXPECT_EQ((*failure->payload)["status"], "unknown");
}

// Skipped when the machine has no IPv6 loopback; the server is also bound to ::1.
TEST(SshRouteConnect, ipv6_host_in_brackets) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  Route route(1, [](SshdConfig& c, std::size_t) { c.also_ipv6 = true; });
  const auto port = route.servers[0]->port();
  auto config = route.config();
  config.host = "[::1]";
  CoroRunner runner;
  ProgressRecorder progress;
  auto failure = connect_error(runner, config, route.store, progress.sink());
  ASSERT_TRUE(failure && failure->payload) << (failure ? failure->message : "");
  // Trusted without brackets, reported as configured.
  EXPECT_EQ((*failure->payload)["hostPort"], "::1:" + std::to_string(port));
  EXPECT_EQ(progress.events().front().host, "[::1]");
  route.store->trust_host_key("::1:" + std::to_string(port), "ssh-ed25519", route.servers[0]->host_key().fingerprint);
  EXPECT_FALSE(connect_error(runner, config, route.store));
  // Failures locate the host in brackets again.
  config.port = closed_port();
  failure = connect_error(runner, config, route.store);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message.rfind("SSH hop 1/1 ([::1]:" + std::to_string(config.port) + "): TCP connection failed: ", 0), 0u)
      << failure->message;
}

// Each case gives the expected message prefix and whether the failure is marked
// TransientSshConnect; a refused TCP connection is transient, and a DNS failure is not.
TEST(SshRouteConnect, network_failures_name_the_step_and_mark_what_may_pass) {
  TempHome home;
  auto store = open_store(home.root());
  CoroRunner runner;
  const std::uint16_t closed = closed_port();
  struct Case {
    models::ResolvedConnectConfig route;
    std::string message;
    bool transient;
  };
  auto unresolvable = local_hop(22, models::AuthType::Agent);
  unresolvable.host = "nonexistent.invalid";
  const std::vector<Case> cases = {
      {local_hop(closed, models::AuthType::Agent),
       where(1, 1, closed) + ": TCP connection failed: Connection refused (os error 111)", true},
      {unresolvable, "SSH hop 1/1 (nonexistent.invalid:22): DNS resolution failed: failed to lookup address information: ",
       false},
  };
  for (const auto& c : cases) {
    ProgressRecorder progress;
    auto failure = connect_error(runner, c.route, store, progress.sink());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(failure->kind == std::optional<std::string>("TransientSshConnect"), c.transient) << failure->message;
  }
}

// Adding a third hop on a port with no listener makes hop 2 fail inside the tunnel opened from hop
// 1.
TEST(SshRouteConnect, an_unreachable_jump_hop_is_named_in_the_error) {
  Route route(2);
  route.trust_all();
  auto config = route.config();
  const std::uint16_t closed = closed_port();
  // Route: server 0 -> (nothing on `closed`) -> server 1.
  config.jump_hosts.push_back(key_hop(closed, route.key.private_key));
  CoroRunner runner;
  ProgressRecorder progress;
  auto failure = connect_error(runner, config, route.store, progress.sink());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message.rfind(where(2, 3, closed) + ": Connection from the previous SSH hop failed: ", 0), 0u)
      << failure->message;
  // Unlike a refused direct TCP connection, a failure reached through the previous hop carries no
  // kind, so it is not marked transient.
  EXPECT_FALSE(failure->kind);
  EXPECT_EQ(progress.trace().back(), "2:tunnel");
  // The already authenticated hop 1 connection must be released along with the failed connect.
  EXPECT_TRUE(eventually([] { return ssh::SshConnection::live_threads() == 0; }));
}

TEST(SshRouteConnect, handshake_time_out_uses_the_connect_time_out) {
  Route route(1);
  route.store->save_ssh_preferences(models::SshPreferences{15, 10});
  // The paused server lets the connect get past TCP and then stall in the handshake, so the
  // handshake time-out is what ends the attempt.
  route.servers[0]->pause();  // TCP is accepted by the kernel; nobody answers
  CoroRunner runner;
  auto failure = connect_error(runner, route.config(), route.store);
  // Resumed straight away, so the server is running again before the test ends.
  route.servers[0]->resume();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, where(1, 1, route.servers[0]->port()) + ": SSH handshake and host verification timed out");
  EXPECT_FALSE(failure->kind);
}

// Keyboard-interactive authentication raises a prompt that is never answered, so the 700 ms
// authentication time-out fires instead.
TEST(SshRouteConnect, authentication_time_out_withdraws_the_prompt) {
  Route route(1, [](SshdConfig& c, std::size_t) { c.keyboard_interactive = true; });
  route.trust_all();
  auto config = local_hop(route.servers[0]->port(), models::AuthType::Interactive);
  PromptWindow window;  // never answers
  ssh::RouteOptions options;
  options.tuning.authentication_timeout = std::chrono::milliseconds(700);
  CoroRunner runner;
  std::string error;
  try {
    runner.run(ssh::connect_ssh_route(config, route.store, {}, window.context(), nullptr, options));
  } catch (const core::Error& e) {
    error = e.outermost();
  }
  EXPECT_EQ(error, where(1, 1, route.servers[0]->port()) + ": SSH authentication timed out");
  // Exactly one prompt is shown; its dismissal is polled because it may land after the error, and
  // afterwards no prompt may still be pending.
  EXPECT_EQ(window.prompt_count(), 1u);
  EXPECT_TRUE(eventually([&] { return window.dismiss_count() == 1; }));
  EXPECT_EQ(window.prompts()->pending_prompts(), 0u);
}

// Runs the connect as attempt `id` of the window "main" and cancels it once `ready` holds.
std::string cancel_attempt_when(CoroRunner& runner, PromptWindow& window, models::ResolvedConnectConfig config,
                                std::shared_ptr<storage::HostStore> store, ProgressRecorder& progress,
                                const std::function<bool()>& ready) {
  // A fresh attempt id is used each time, and the canceller thread cancels only that attempt of
  // window "main". If `ready` never holds, nothing is cancelled and the connect runs to its own
  // end.
  const core::Uuid id = core::new_uuid_v4();
  std::thread canceller([&] {
    if (eventually(ready)) window.prompts()->cancel_attempt("main", id);
  });
  // The operation captures its arguments by reference, which holds because run_attempt is driven
  // to completion within this function.
  std::function<asio::awaitable<std::shared_ptr<ssh::SshConnection>>()> operation = [&]() {
    return ssh::connect_ssh_route(config, store, progress.sink(), window.context(), nullptr);
  };
  std::string error;
  try {
    runner.run(window.context()->run_attempt<std::shared_ptr<ssh::SshConnection>>(id, operation));
  } catch (const core::Error& e) {
    // Stays empty if the attempt ends without a core::Error.
    error = e.outermost();
  }
  // The join must come before returning, because the canceller refers to the locals `window`, `id`
  // and `ready`.
  canceller.join();
  return error;
}

// Hop 1 authenticates, and the paused target leaves hop 2 waiting in its handshake; cancelling
// there must free the threads, file descriptors and the jump host's session.
TEST(SshRouteConnect, cancelling_during_the_handshake_releases_everything) {
  Route route(2);
  route.trust_all();
  route.servers[1]->pause();  // the target never answers: hop 2 waits in its handshake
  CoroRunner runner;
  PromptWindow window;
  ProgressRecorder progress;
  // Taken before the connect, so any descriptor still open after cancellation keeps the count
  // above this baseline.
  const std::size_t descriptors = open_descriptors();
  auto handshaking = [&] {
    auto trace = progress.trace();
    return !trace.empty() && trace.back() == "2:handshake";
  };
  EXPECT_EQ(cancel_attempt_when(runner, window, route.config(), route.store, progress, handshaking),
            "Connection attempt was cancelled");
  EXPECT_TRUE(eventually([] { return ssh::SshConnection::live_threads() == 0; }));
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }));
  // The jump host's sshd sees its client go.
  EXPECT_TRUE(eventually([&] { return route.servers[0]->session_processes().empty(); }));
  // Resumed only after the checks, so the handshake is still pending at the moment of
  // cancellation.
  route.servers[1]->resume();
}

// The cancellation arrives while the keyboard-interactive prompt is showing; it must dismiss the
// prompt and leave no pending prompt or active attempt behind.
TEST(SshRouteConnect, cancelling_during_a_prompt_dismisses_it_and_releases_everything) {
  Route route(1, [](SshdConfig& c, std::size_t) { c.keyboard_interactive = true; });
  route.trust_all();
  CoroRunner runner;
  PromptWindow window;
  ProgressRecorder progress;
  const std::size_t descriptors = open_descriptors();
  auto config = local_hop(route.servers[0]->port(), models::AuthType::Interactive);
  EXPECT_EQ(cancel_attempt_when(runner, window, config, route.store, progress,
                                [&] { return window.prompt_count() == 1; }),
            "Connection attempt was cancelled");
  EXPECT_TRUE(eventually([&] { return window.dismiss_count() == 1; }));
  EXPECT_EQ(window.prompts()->pending_prompts(), 0u);
  // The attempt registered by run_attempt must be removed once it has been cancelled.
  EXPECT_EQ(window.prompts()->active_attempts(), 0u);
  EXPECT_TRUE(eventually([] { return ssh::SshConnection::live_threads() == 0; }));
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }));
  EXPECT_TRUE(eventually([&] { return route.servers[0]->session_processes().empty(); }));
}

}  // namespace
