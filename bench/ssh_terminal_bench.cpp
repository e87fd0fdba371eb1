// SSH terminal throughput and latency against OpenSSH's client, side by side in one run against the
// same local sshd (the test fixture's, on 127.0.0.1):
//   - `cat` of a 256 MiB text file in an SSH terminal session, counted in bytes delivered on the
//     session's channel per second, against `ssh -tt host cat file > /dev/null`;
//   - keystroke round trip: write_session of one character until its echo arrives on the channel,
//     against one byte written to `ssh -tt`'s input until its echo comes out of its output (median).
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

#include "app_state.h"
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
#include "startup.h"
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

double median_ms(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  fixtures::TempHome home;
  auto key = fixtures::generate_key(home.dir("keys"), "id");
  fixtures::SshdConfig config;
  config.authorized_keys = {key.public_line};
  fixtures::SshdServer server(config);
  const auto& user = fixtures::test_user();

  // The file, readable by the test user, in its home.
  fs::path file = user.home / "big.txt";
  bench::write_text_lines(file, kFileBytes);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const std::size_t lines = kFileBytes / kLine;
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);

  Ssh ssh{server.port(), user.name, key.private_key};
  // Warm the page cache and the server, then the baseline: the whole run, and the same without
  // connection set-up (a run of `true` subtracted).
  bench::run_seconds(ssh.argv("cat " + file.string()));
  double openssh = bench::run_seconds(ssh.argv("cat " + file.string()));
  double setup = bench::run_seconds(ssh.argv("true"));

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

  // Keystrokes first, with the terminal's echo on and an idle shell.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto samples = bench::keystroke_round_trips(dispatcher, *shell.sink, id, kKeystrokes,
                                              [](int) { std::this_thread::sleep_for(kKeystrokeGap); });
  double ours_keystroke = samples.size() == static_cast<std::size_t>(kKeystrokes) ? median_ms(samples) : -1;
  double openssh_keystroke = bench::keystroke_round_trip_ms(ssh.argv("cat > /dev/null"), kKeystrokes, kKeystrokeGap);

  // Then the file: quiet the prompt and the echo, and measure only the file.
  call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("\x15stty -echo; PS1=''\n")}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shell.sink->expect(kFileBytes + lines);
  auto start = Clock::now();
  call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("cat " + file.string() + "\n")}});
  auto end = shell.sink->wait();
  double ours = end ? std::chrono::duration<double>(*end - start).count() : -1;
  call(dispatcher, "close_session", core::Json{{"sessionId", id}});

  bench::report("ssh_terminal_cat_256MiB_vs_openssh", ours > 0 ? mib / ours : -1, "MiB/s",
                openssh > 0 ? mib / openssh : -1, "ssh -tt host cat file > /dev/null, whole run; target ratio >= 1.0");
  bench::report("ssh_terminal_cat_256MiB_vs_openssh_no_setup", ours > 0 ? mib / ours : -1, "MiB/s",
                openssh > setup && setup > 0 ? mib / (openssh - setup) : -1,
                "the same, OpenSSH's connection set-up (ssh -tt host true) subtracted");
  // Lower is better: the ratio is OpenSSH's median over ours.
  bench::report("ssh_terminal_keystroke_round_trip_median", ours_keystroke, "ms", openssh_keystroke,
                "write_session to echo vs a byte through ssh -tt; lower is better (ratio = ours/openssh)");

  // An orderly end: the session's task and connection finish, the runtime stops, then sshd goes
  // and the fixture removes its user.
  shell.sink->wait_end(std::chrono::seconds(10));
  runtime.stop();
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}
