// The local shell session through the dispatcher, against what the machine does with nothing of
// ours in between, in the same run, taking turns:
//   - a key written to the shell until its echo reaches the channel, against the same key written
//     to the same shell on a bare pseudo-terminal until its echo is read;
//   - `cat` of a 256 MiB text file inside the shell, counted in bytes delivered on the session's
//     channel per second, against the same `cat` on a bare pseudo-terminal (the ceiling), with the
//     same `cat` into a plain pipe for scale (a pty is much slower than a pipe). The pty's own output processing (newline to CR LF) is part of what a user gets, so
// the channel carries the file plus one byte per line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/app_state.h"
#include "bench_files.h"
#include "bench_report.h"
#include "bench_shell.h"
#include "commands/dispatcher.h"
#include "core/runtime.h"
#include "session/auth_prompts.h"
#include "session/local_pty.h"
#include "session/manager.h"
#include "storage/hosts.h"

extern char** environ;

namespace {

using bench::BenchShell;
using bench::bytes_of;
using bench::call;
using bench::CountingSink;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr int kKeystrokes = 200;
constexpr int kRuns = 5;
constexpr std::size_t kLine = 80;  // bench::write_text_lines: 79 characters and a newline

// Seconds for `cat file` into a pipe read in 64 KiB chunks.
double pipe_seconds(const fs::path& file) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string path = file.string();
  char cat[] = "cat";
  char* argv[] = {cat, path.data(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) return -1;
  std::vector<char> buf(65536);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  auto end = Clock::now();
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (total != kFileBytes) return -1;
  return std::chrono::duration<double>(end - start).count();
}

// A pseudo-terminal of our own, the shell or `cat` on its far side: what a terminal session costs
// with nothing of ours in between.
struct BarePty {
  int master = -1;
  pid_t pid = 0;

  BarePty(std::vector<std::string> argv, bool with_size) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) return;
    if (with_size) {
      // The size the session gets.
      int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      winsize size{};
      size.ws_col = 200;
      size.ws_row = 50;
      if (slave >= 0) {
        ioctl(slave, TIOCSWINSZ, &size);
        close(slave);
      }
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TERM=", 5) != 0) env_strings.emplace_back(*e);
    env_strings.emplace_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~BarePty() {
    if (master >= 0) close(master);
    if (pid > 0) {
      kill(pid, SIGHUP);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
  bool ok() const { return master >= 0 && pid > 0; }

  // Reads until `quiet_ms` pass without output; hands back what came.
  std::size_t drain(int quiet_ms) {
    std::size_t total = 0;
    char buf[8192];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) return total;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }
  // Milliseconds from writing one key to the first byte of its echo; -1 when none comes in 5 s.
  double key_round_trip() {
    auto start = Clock::now();
    if (write(master, "k", 1) != 1) return -1;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return -1;
    char c;
    if (read(master, &c, 1) != 1) return -1;
    auto end = Clock::now();
    drain(0);
    return std::chrono::duration<double, std::milli>(end - start).count();
  }
  void send(const char* text) {
    if (write(master, text, std::strlen(text)) < 0) std::perror("write");
  }
};

// Seconds for `cat file` on a bare pseudo-terminal read in chunks as large as the session's own
// reads: the ceiling a terminal session can reach on this machine.
double raw_pty_seconds(const fs::path& file, std::size_t expected) {
  auto start = Clock::now();
  BarePty pty({"cat", file.string()}, false);
  if (!pty.ok()) return -1;
  std::vector<char> buf(session::kPtyReadMax);
  std::size_t total = 0;
  while (total < expected) {
    ssize_t n = read(pty.master, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  auto end = Clock::now();
  if (total < expected) return -1;
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarnwick-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path root(tmpl);
  fs::create_directories(root / "home");
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // With TARNWICK_LOCAL_SHELL_BENCH_KEYS_ONLY set, only the keystrokes, in the caller's own shell
  // (the pane benchmark's backend-only figure, beside the same keys typed into a pane).
  const bool keys_only = std::getenv("TARNWICK_LOCAL_SHELL_BENCH_KEYS_ONLY") != nullptr;
  if (!keys_only) setenv("SHELL", "/bin/sh", 1);
  unsetenv("ENV");
  const std::string shell_program = std::getenv("SHELL") ? std::getenv("SHELL") : "/bin/sh";

  fs::path file = root / "big.txt";
  if (!keys_only) bench::write_text_lines(file, kFileBytes);
  const std::size_t lines = kFileBytes / kLine;

  core::Runtime runtime;
  commands::ManagedState managed;
  BenchShell shell;
  commands::Dispatcher dispatcher(commands::Context{runtime, managed, shell});
  managed.register_app_state(commands::make_app_state(storage::HostStore::open(root / "store")));

  auto id = call(dispatcher, "connect_local_shell",
                 core::Json{{"cols", 200}, {"rows", 50}, {"cwd", root.string()}, {"onEvent", {{"__channel", 1}}}});
  if (!id.is_string()) return 1;
  auto type = [&](const char* text) {
    call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of(text)}});
  };

  // Keystrokes first, with the terminal's echo on and an idle shell: write_session of one key until
  // its echo arrives on the channel (the backend's share of a keystroke in a pane), against the
  // same key written to the same shell on a bare pty until its echo is read back. The two take
  // turns, a key each, paced like the pane benchmark's typist; Ctrl-U every 40 keys, so the line
  // never wraps.
  std::string keys_load = bench::load_average();
  BarePty bare({shell_program, "-l"}, true);
  if (!bare.ok()) {
    std::fprintf(stderr, "no bare pty for %s\n", shell_program.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bare.drain(200);
  std::vector<double> samples, bare_samples;
  for (int i = 0; i < kKeystrokes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + (i * 7) % 20));
    if (i % 40 == 0) {
      type("\x15");
      bare.send("\x15");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      bare.drain(20);
    }
    auto one = bench::keystroke_round_trips(dispatcher, *shell.sink, id, 1, [](int) {});
    if (one.empty()) break;
    samples.push_back(one.front());
    double theirs = bare.key_round_trip();
    if (theirs < 0) break;
    bare_samples.push_back(theirs);
  }
  type("\x15");
  if (samples.size() != static_cast<std::size_t>(kKeystrokes) || bare_samples.size() != samples.size()) {
    std::fprintf(stderr, "a keystroke's echo never arrived (%zu keys through the session, %zu on the bare pty)\n",
                 samples.size(), bare_samples.size());
    return 1;
  }
  const std::string keys_note = " key through the dispatcher to its echo on the channel, no page; baseline: the same key "
                                "written to the same shell on a bare pty until its echo is read (keys taking turns, " +
                                std::to_string(kKeystrokes) + " each, paced like a typist)";
  bench::report("local_shell_keystroke_round_trip_median", bench::median(samples), "ms", bench::median(bare_samples),
                "median of one" + keys_note, bench::Target::figure_at_most(1.0), keys_load);
  bench::report("local_shell_keystroke_round_trip_p99", bench::percentile(samples, 0.99), "ms",
                bench::percentile(bare_samples, 0.99), "99th percentile of one" + keys_note,
                bench::Target::figure_at_most(5.0), keys_load);
  if (keys_only) {
    std::fflush(stdout);
    _exit(0);
  }

  // Quiet the prompt and the echo, then measure only the file: the session, a plain pipe and a
  // bare pty take turns, kRuns times, after one pass that warms the page cache.
  type("stty -echo; PS1=''\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string cat_load = bench::load_average();
  pipe_seconds(file);
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  std::vector<double> ours, pipe, raw_pty;
  for (int run = 0; run < kRuns; ++run) {
    shell.sink->expect(kFileBytes + lines);
    auto start = Clock::now();
    type("cat big.txt\n");
    auto end = shell.sink->wait();
    if (!end) {
      std::fprintf(stderr, "the shell's output never all arrived\n");
      return 1;
    }
    ours.push_back(mib / std::chrono::duration<double>(*end - start).count());
    const double p = pipe_seconds(file), r = raw_pty_seconds(file, kFileBytes + lines);
    if (p <= 0 || r <= 0) {
      std::fprintf(stderr, "cat into a pipe or a bare pty failed\n");
      return 1;
    }
    pipe.push_back(mib / p);
    raw_pty.push_back(mib / r);
  }
  call(dispatcher, "close_session", core::Json{{"sessionId", id}});

  // The rates count file bytes; the channel and the bare pty also carried one CR per line. A pipe
  // moves the file tens of times faster than any pty, so it is there for scale, not as a target.
  const std::string runs = "; medians of " + std::to_string(kRuns) + " runs in turn: ours " + bench::spread(ours) +
                           ", bare pty " + bench::spread(raw_pty) + " MiB/s; for scale, a plain pipe " +
                           bench::figure_text(bench::median(pipe)) + " MiB/s";
  bench::report("local_shell_cat_256MiB_vs_bare_pty", bench::median(ours), "MiB/s", bench::median(raw_pty),
                "cat in the session, bytes on the channel; baseline: the same cat on a bare pty read in 64 KiB "
                "chunks as the session reads, the pty's own ceiling" + runs,
                bench::Target::ratio_at_least(0.8), cat_load);
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(stdout);
  _exit(0);
}
