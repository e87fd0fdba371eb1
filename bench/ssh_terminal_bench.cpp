// SSH terminal throughput and latency against OpenSSH's client, side by side in one run against the
// same local sshd (the test fixture's, on 127.0.0.1):
//   - `cat` of a 256 MiB text file in an SSH terminal session, counted in bytes delivered on the
//     session's channel per second, against `ssh -tt host cat file > /dev/null`. Our session is
//     open before the clock starts, so OpenSSH's side leaves its connection set-up out too: once
//     by running over a ControlMaster's connection (`ssh -S ctl -tt host cat file`), once as a
//     whole run less a run of `ssh -tt host true` taken beside it. Rounds take turns, the order
//     flipping each round, medians of kCatRounds with the spread in the note.
//   - keystroke round trip: write_session of one character until its echo arrives on the channel,
//     against one byte written to `ssh -tt`'s input until its echo comes out of its output; the
//     same remote program (`cat > /dev/null`, echoed by the remote pty) on both sides, in
//     interleaved rounds, medians of all samples.
// TARNWICK_SSH_TERMINAL_BENCH_KEYS_ONLY=1 runs the keystroke rows alone (no file, no `cat`).
// Both sides run the remote command on a pseudo-terminal with output processing on, so both carry the
// file plus one CR per line (the multiplexing client needs a terminal for that: see Terminal).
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
#include <stdlib.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/app_state.h"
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
#include "commands/startup.h"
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
constexpr int kCatRounds = 5;
// Keystrokes are paced like typing, so neither side's output coalescing sees a burst.
constexpr std::chrono::milliseconds kKeystrokeGap(10);

struct Ssh {
  std::uint16_t port;
  std::string user;
  fs::path key;

  // `ssh -tt` running `command`; `options` go before the destination (a ControlMaster's socket).
  std::vector<std::string> argv(const std::string& command, const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args = {"ssh", "-tt", "-q", "-i", key.string(), "-p", std::to_string(port),
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "BatchMode=yes"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(user + "@127.0.0.1");
    if (!command.empty()) args.push_back(command);
    return args;
  }
};

// An OpenSSH ControlMaster (`ssh -M -N`) on a socket of its own; clients given `options()` run
// over its connection, with no connection set-up of their own.
class ControlMaster {
 public:
  ControlMaster(const Ssh& ssh, const fs::path& socket) : socket_(socket) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    auto args = ssh.argv("", {"-M", "-N", "-S", socket.string(), "-o", "ControlPersist=no"});
    args.erase(args.begin() + 1);  // no terminal for the master
    pid_ = bench::spawn_with(args, null_fd, null_fd, null_fd);
    close(null_fd);
    for (int i = 0; i < 200 && pid_ > 0 && !fs::exists(socket_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~ControlMaster() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    bench::wait_status(pid_);
  }
  bool listening() const { return pid_ > 0 && fs::exists(socket_); }
  std::vector<std::string> options() const { return {"-S", socket_.string()}; }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// A pseudo-terminal with the kernel's default modes, for an OpenSSH client's standard input, as
// when it is run from a terminal. A client whose input is no terminal asks for the remote pty's
// default modes, except the multiplexing client: it sends the master a terminal state it could not
// read, all zero, and the remote pty then runs raw (no output processing, no CR added per line):
// lighter remote work than either other side's. Given a terminal, it sends that terminal's modes,
// the same defaults.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    if (const char* name = ptsname(master_)) client_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (client_ >= 0) close(client_);
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool open_ok() const { return client_ >= 0; }
  // The client's end, for its standard input.
  int client() const { return client_; }

 private:
  int master_ = -1;
  int client_ = -1;
};

// User plus system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children
// (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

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

  auto store = fixtures::open_store(home.root());
  fixtures::trust(*store, server);
  core::Runtime runtime;
  commands::ManagedState managed;
  BenchShell shell;
  commands::Dispatcher dispatcher(commands::Context{runtime, managed, shell});
  managed.register_app_state(commands::make_app_state(store));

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
  constexpr int kPerRound = kKeystrokes / kKeystrokeRounds;
  std::vector<double> ours_keys, openssh_keys, ours_round_medians, openssh_round_medians;
  bool keys_complete = true;
  for (int round = 0; round < kKeystrokeRounds; ++round) {
    auto ours_round = bench::keystroke_round_trips(dispatcher, *shell.sink, typing, kPerRound,
                                                   [](int) { std::this_thread::sleep_for(kKeystrokeGap); });
    auto theirs_round = bench::keystroke_samples_ms(ssh.argv("cat > /dev/null"), kPerRound, kKeystrokeGap);
    keys_complete = keys_complete && ours_round.size() == static_cast<std::size_t>(kPerRound) &&
                    theirs_round.size() == ours_round.size();
    ours_round_medians.push_back(bench::median(ours_round));
    openssh_round_medians.push_back(bench::median(theirs_round));
    ours_keys.insert(ours_keys.end(), ours_round.begin(), ours_round.end());
    openssh_keys.insert(openssh_keys.end(), theirs_round.begin(), theirs_round.end());
  }
  // Lower is better: the ratio is ours over OpenSSH's.
  char percentiles[96];
  std::snprintf(percentiles, sizeof percentiles, "; p90 %.3f vs %.3f ms", bench::percentile(ours_keys, 0.9),
                bench::percentile(openssh_keys, 0.9));
  bench::report("ssh_terminal_keystroke_round_trip_median", keys_complete ? bench::median(ours_keys) : -1, "ms",
                keys_complete ? bench::median(openssh_keys) : -1,
                "write_session to echo vs a byte through ssh -tt, both into cat > /dev/null under the remote "
                "pty's echo; lower is better (ratio = ours/openssh); median of " +
                    std::to_string(kKeystrokeRounds) + " interleaved rounds of " + std::to_string(kPerRound) +
                    " keys a side; round medians (ms) ours " + bench::spread(ours_round_medians) + ", ssh " +
                    bench::spread(openssh_round_medians) + percentiles,
                bench::Target::ratio_at_most(1.0), keystroke_load);

  // Then the file: quiet the prompt and the echo, and measure only the file.
  if (!keys_only) {
    const std::string cat_load = bench::load_average();
    ControlMaster master(ssh, home.root() / "ctl");
    if (!master.listening()) {
      std::fprintf(stderr, "the ControlMaster never listened\n");
      return 1;
    }
    Terminal mux_input;
    if (!mux_input.open_ok()) {
      std::fprintf(stderr, "no pseudo-terminal for the multiplexing client\n");
      return 1;
    }
    call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("\x15stty -echo; PS1=''\n")}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // MiB/s of one `cat` in our session; -1 when the file did not all arrive.
    // CPU seconds each side spent per run: ours in this whole process (the connection's thread,
    // the session's task and the counting page), OpenSSH's in its client, connection set-up included.
    std::vector<double> ours_cpu, openssh_cpu;
    auto ours_cat = [&] {
      shell.sink->expect(kFileBytes + lines);
      const double cpu_before = cpu_seconds(RUSAGE_SELF);
      auto start = Clock::now();
      call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("cat " + file.string() + "\n")}});
      auto end = shell.sink->wait();
      ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_before);
      // Nothing follows the file (no prompt, no echo); a pause lets the shell settle before the next run.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return end ? mib / std::chrono::duration<double>(*end - start).count() : -1.0;
    };
    const auto cat_argv = ssh.argv("cat " + file.string());
    const auto mux_argv = ssh.argv("cat " + file.string(), master.options());
    // The page cache and both sides' first-use costs, outside the figures.
    bench::run_seconds(cat_argv);
    bench::run_seconds(mux_argv, mux_input.client());
    ours_cat();
    ours_cpu.clear();
    std::vector<double> ours, multiplexed, no_setup;
    bool complete = true;
    auto openssh_round = [&] {
      const double mux = bench::run_seconds(mux_argv, mux_input.client());
      const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
      const double whole = bench::run_seconds(cat_argv);
      openssh_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu_before);
      const double setup = bench::run_seconds(ssh.argv("true"));
      complete = complete && mux > 0 && whole > setup && setup > 0;
      multiplexed.push_back(mux > 0 ? mib / mux : -1);
      no_setup.push_back(whole > setup && setup > 0 ? mib / (whole - setup) : -1);
    };
    for (int round = 0; round < kCatRounds; ++round) {
      if (round % 2 == 1) openssh_round();
      ours.push_back(ours_cat());
      complete = complete && ours.back() > 0;
      if (round % 2 == 0) openssh_round();
    }
    char cpu[160];
    std::snprintf(cpu, sizeof cpu, "; CPU s per run (median) ours %.2f, ssh -tt %.2f", bench::median(ours_cpu),
                  bench::median(openssh_cpu));
    const std::string rounds = "median of " + std::to_string(kCatRounds) + " runs a side in turn" + cpu +
                               "; MiB/s ours " + bench::spread(ours) + ", ssh ";
    bench::report("ssh_terminal_cat_256MiB_vs_openssh_multiplexed", complete ? bench::median(ours) : -1, "MiB/s",
                  complete ? bench::median(multiplexed) : -1,
                  "ssh -S ctl -tt host cat file > /dev/null over a ControlMaster's open connection, input a terminal; " + rounds +
                      bench::spread(multiplexed),
                  bench::Target::ratio_at_least(1.0), cat_load);
    bench::report("ssh_terminal_cat_256MiB_vs_openssh_no_setup", complete ? bench::median(ours) : -1, "MiB/s",
                  complete ? bench::median(no_setup) : -1,
                  "ssh -tt host cat file > /dev/null less ssh -tt host true timed beside it; " + rounds +
                      bench::spread(no_setup),
                  bench::Target::ratio_at_least(1.0), cat_load);
  }

  // An orderly end: the sessions' tasks and connections finish, the runtime stops, then sshd goes
  // and the fixture removes its user.
  call(dispatcher, "close_session", core::Json{{"sessionId", id}});
  shell.sink->wait_end(std::chrono::seconds(10));
  call(dispatcher, "close_session", core::Json{{"sessionId", typing}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  runtime.stop();
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}
