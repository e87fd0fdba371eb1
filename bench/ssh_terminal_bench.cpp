// SSH terminal throughput and latency against OpenSSH's client, side by side in one run against the
// same local sshd (the test fixture's, on 127.0.0.1):
//   - `cat` of a 256 MiB text file in an SSH terminal session, counted in bytes delivered on the
//     session's channel per second, against `ssh -tt host cat file > /dev/null`;
//   - keystroke round trip: write_session of one character until its echo arrives on the channel,
//     against one byte written to `ssh -tt`'s input until its echo comes out of its output; the
//     same remote program (`cat > /dev/null`, echoed by the remote pty) on both sides, in
//     interleaved rounds, medians of all samples.
// TARNWICK_SSH_TERMINAL_BENCH_KEYS_ONLY=1 runs the keystroke rows alone (no file, no `cat`).
// Both sides run the remote command on a pseudo-terminal, so both carry the file plus one CR per line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app_state.h"
#include "bench_report.h"
#include "bench_shell.h"
#include "openssh_client.h"
#include "remote_bench_support.h"
#include "commands/dispatcher.h"
#include "core/runtime.h"
#include "fixtures/ssh_harness.h"
#include "fixtures/sshd_fixture.h"
#include "session/auth_prompts.h"
#include "session/manager.h"
#include "app/startup.h"
#include "storage/hosts.h"

namespace {

using bench::BenchShell;
using bench::bytes_of;
using bench::call;
using bench::CountingSink;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr std::size_t kLine = 80;  // 79 characters and a newline
constexpr int kKeystrokes = 200;
constexpr int kKeystrokeRounds = 5;
// Keystrokes are paced like typing, so neither side's output coalescing sees a burst.
constexpr std::chrono::milliseconds kKeystrokeGap(10);

struct Ssh {
  std::uint16_t port;
  std::string user;
  fs::path key;

  std::vector<std::string> argv(const std::string& command) const {
    return {"ssh", "-tt", "-q", "-i", key.string(), "-p", std::to_string(port), "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", user + "@127.0.0.1", command};
  }
};

}  // namespace

int main() {
  const char* keys_only_env = std::getenv("TARNWICK_SSH_TERMINAL_BENCH_KEYS_ONLY");
  const bool keys_only = keys_only_env && std::string(keys_only_env) == "1";
  fixtures::TempHome home;
  auto key = fixtures::generate_key(home.dir("keys"), "id");
  fixtures::SshdConfig config;
  config.authorized_keys = {key.public_line};
  fixtures::SshdServer server(config);
  const auto& user = fixtures::test_user();

  // The file, readable by the test user, in its home.
  fs::path file = user.home / "big.txt";
  if (!keys_only) {
    bench::write_text_lines(file, kFileBytes);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  const std::size_t lines = kFileBytes / kLine;
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);

  Ssh ssh{server.port(), user.name, key.private_key};
  const std::string cat_load = bench::load_average();
  // Warm the page cache and the server, then the baseline: the whole run, and the same without
  // connection set-up (a run of `true` subtracted).
  double openssh = -1, setup = -1;
  if (!keys_only) {
    bench::run_seconds(ssh.argv("cat " + file.string()));
    openssh = bench::run_seconds(ssh.argv("cat " + file.string()));
    setup = bench::run_seconds(ssh.argv("true"));
  }

  auto store = fixtures::open_store(home.root());
  fixtures::trust(*store, server);
  core::Runtime runtime;
  app::ManagedState managed;
  BenchShell shell;
  commands::Dispatcher dispatcher(commands::Context{runtime, managed, shell});
  managed.register_app_state(app::make_app_state(store));

  core::Json quick{{"protocol", "ssh"},          {"host", "127.0.0.1"}, {"port", server.port()},
                   {"username", user.name},      {"authType", "key"},   {"privateKeyPath", key.private_key.string()}};
  auto id = call(dispatcher, "connect_ssh",
                 core::Json{{"quickConfig", quick}, {"cols", 200}, {"rows", 50}, {"onEvent", {{"__channel", 1}}}});
  if (!id.is_string()) return 1;

  // Keystrokes first, into the same remote program OpenSSH's side runs: a session of its own whose
  // shell becomes `cat > /dev/null`, so the remote pty echoes each key on both sides. Rounds of
  // ours and OpenSSH's alternate, so a busy spell of the machine meets both.
  const std::string keystroke_load = bench::load_average();
  auto typing = call(dispatcher, "connect_ssh",
                     core::Json{{"quickConfig", quick}, {"cols", 200}, {"rows", 50}, {"onEvent", {{"__channel", 2}}}});
  if (!typing.is_string()) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  call(dispatcher, "write_session", core::Json{{"sessionId", typing}, {"data", bytes_of("exec cat > /dev/null\n")}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> ours_keys, openssh_keys;
  bool keys_complete = true;
  for (int round = 0; round < kKeystrokeRounds; ++round) {
    auto ours_round = bench::keystroke_round_trips(dispatcher, *shell.sink, typing, kKeystrokes / kKeystrokeRounds,
                                                   [](int) { std::this_thread::sleep_for(kKeystrokeGap); });
    auto theirs_round = bench::keystroke_samples_ms(ssh.argv("cat > /dev/null"), kKeystrokes / kKeystrokeRounds, kKeystrokeGap);
    keys_complete = keys_complete && ours_round.size() == static_cast<std::size_t>(kKeystrokes / kKeystrokeRounds) &&
                    theirs_round.size() == ours_round.size();
    ours_keys.insert(ours_keys.end(), ours_round.begin(), ours_round.end());
    openssh_keys.insert(openssh_keys.end(), theirs_round.begin(), theirs_round.end());
  }
  const double ours_keystroke = keys_complete ? bench::median(ours_keys) : -1;
  const double openssh_keystroke = keys_complete ? bench::median(openssh_keys) : -1;

  // Then the file: quiet the prompt and the echo, and measure only the file.
  if (!keys_only) {
    call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("\x15stty -echo; PS1=''\n")}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shell.sink->expect(kFileBytes + lines);
    auto start = Clock::now();
    call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("cat " + file.string() + "\n")}});
    auto end = shell.sink->wait();
    double ours = end ? std::chrono::duration<double>(*end - start).count() : -1;

    bench::report("ssh_terminal_cat_256MiB_vs_openssh", ours > 0 ? mib / ours : -1, "MiB/s",
                  openssh > 0 ? mib / openssh : -1, "ssh -tt host cat file > /dev/null, whole run",
                  bench::Target::ratio_at_least(1.0), cat_load);
    bench::report("ssh_terminal_cat_256MiB_vs_openssh_no_setup", ours > 0 ? mib / ours : -1, "MiB/s",
                  openssh > setup && setup > 0 ? mib / (openssh - setup) : -1,
                  "the same, OpenSSH's connection set-up (ssh -tt host true) subtracted", bench::Target::ratio_at_least(1.0),
                  cat_load);
  }
  call(dispatcher, "close_session", core::Json{{"sessionId", id}});
  // Lower is better: the ratio is OpenSSH's median over ours.
  char spread[160];
  std::snprintf(spread, sizeof spread, "; p90 %.3f vs %.3f ms; %d rounds of %d keys each, interleaved",
                bench::percentile(ours_keys, 0.9), bench::percentile(openssh_keys, 0.9), kKeystrokeRounds,
                kKeystrokes / kKeystrokeRounds);
  bench::report("ssh_terminal_keystroke_round_trip_median", ours_keystroke, "ms", openssh_keystroke,
                "write_session to echo vs a byte through ssh -tt, both into cat > /dev/null under the remote "
                "pty's echo; lower is better (ratio = ours/openssh)" + std::string(spread),
                bench::Target::ratio_at_most(1.0), keystroke_load);

  // An orderly end: the session's task and connection finish, the runtime stops, then sshd goes
  // and the fixture removes its user.
  shell.sink->wait_end(std::chrono::seconds(10));
  call(dispatcher, "close_session", core::Json{{"sessionId", typing}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  runtime.stop();
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}
