// Local shell output throughput: `cat` of a 256 MiB text file inside a local shell, counted in bytes
// delivered on the session's channel per second, against the same `cat` into a plain pipe in the
// same run, and against the same `cat` on a bare pseudo-terminal (the ceiling: a pty is much slower
// than a pipe). The pty's own output processing (newline to CR LF) is part of what a user gets, so
// the channel carries the file plus one byte per line.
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
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_state.h"
#include "bench_report.h"
#include "bench_shell.h"
#include "commands/dispatcher.h"
#include "core/runtime.h"
#include "session/auth_prompts.h"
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
constexpr std::size_t kLine = 80;  // 79 characters and a newline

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

// Seconds for `cat file` on a bare pseudo-terminal read in 8 KiB chunks: the ceiling a terminal
// session can reach on this machine.
double raw_pty_seconds(const fs::path& file, std::size_t expected) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string path = file.string();
  char cat[] = "cat";
  char* argv[] = {cat, path.data(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "cat", &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  std::vector<char> buf(8192);
  std::size_t total = 0;
  while (total < expected) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  auto end = Clock::now();
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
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

  fs::path file = root / "big.txt";
  if (!keys_only) {
    std::string line(kLine - 1, 'x');
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('!' + (i * 7) % 90);
    line += '\n';
    std::string block;
    for (int i = 0; i < 8192; ++i) block += line;
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < kFileBytes; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileBytes - written)));
  }
  const std::size_t lines = kFileBytes / kLine;

  // Warm the page cache for every run.
  double pipe = -1, raw_pty = -1;
  if (!keys_only) {
    pipe_seconds(file);
    pipe = pipe_seconds(file);
    raw_pty = raw_pty_seconds(file, kFileBytes + lines);
  }

  core::Runtime runtime;
  app::ManagedState managed;
  BenchShell shell;
  commands::Dispatcher dispatcher(commands::Context{runtime, managed, shell});
  managed.register_app_state(app::make_app_state(storage::HostStore::open(root / "store")));

  auto id = call(dispatcher, "connect_local_shell",
                 core::Json{{"cols", 200}, {"rows", 50}, {"cwd", root.string()}, {"onEvent", {{"__channel", 1}}}});
  if (!id.is_string()) return 1;

  // Keystrokes first, with the terminal's echo on and an idle shell: write_session of one character
  // until its echo arrives on the channel, the backend's share of a keystroke in a pane.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Paced like the pane benchmark's typist; Ctrl-U every 40 keys, so the line never wraps.
  auto samples = bench::keystroke_round_trips(dispatcher, *shell.sink, id, kKeystrokes, [&](int i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + (i * 7) % 20));
    if (i % 40 != 0) return;
    call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("\x15")}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("\x15")}});
  if (samples.size() == static_cast<std::size_t>(kKeystrokes)) {
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p99 = samples[static_cast<std::size_t>(0.99 * static_cast<double>(samples.size() - 1) + 0.5)];
    bench::report("local_shell_keystroke_round_trip_median", median, "ms", -1,
                  "write_session of one key to its echo on the channel, no page; paced like a typist");
    bench::report("local_shell_keystroke_round_trip_p99", p99, "ms", -1, "the same keys, 99th percentile");
  } else {
    std::fprintf(stderr, "a keystroke's echo never arrived\n");
  }
  if (keys_only) {
    std::fflush(stdout);
    _exit(0);
  }
  // Quiet the prompt and the echo, then measure only the file.
  call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("stty -echo; PS1=''\n")}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shell.sink->expect(kFileBytes + lines);
  auto start = Clock::now();
  call(dispatcher, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("cat big.txt\n")}});
  auto end = shell.sink->wait();
  if (!end) {
    std::fprintf(stderr, "the shell's output never all arrived\n");
    return 1;
  }
  double ours = std::chrono::duration<double>(*end - start).count();
  call(dispatcher, "close_session", core::Json{{"sessionId", id}});

  double mib = static_cast<double>(kFileBytes) / (1 << 20);
  // The ratio compares file bytes per second; the channel also carried one CR per line.
  bench::report("local_shell_cat_256MiB_vs_pipe", mib / ours, "MiB/s", pipe > 0 ? mib / pipe : -1,
                "cat into a plain pipe; target ratio >= 0.5");
  bench::report("local_shell_cat_256MiB_vs_bare_pty", mib / ours, "MiB/s", raw_pty > 0 ? mib / raw_pty : -1,
                "cat on a bare pty, read in 8 KiB chunks: the pty's own ceiling");
  std::error_code ec;
  fs::remove_all(root, ec);
  std::fflush(stdout);
  _exit(0);
}
