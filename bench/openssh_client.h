#pragma once
// Running OpenSSH's client from a benchmark: a whole run of a command with its output thrown away,
// and the round trip of one typed byte through `ssh -tt` (the remote pty echoes it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"

extern char** environ;

namespace bench {

// Starts a program with the given descriptors on 0, 1 and 2.
inline pid_t spawn_with(const std::vector<std::string>& args, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Seconds for a whole run of `argv` with /dev/null on all three descriptors, or `input` (a
// terminal, say) on its standard input; -1 when it failed.
inline double run_seconds(const std::vector<std::string>& argv, int input = -1) {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn_with(argv, input >= 0 ? input : null_fd, null_fd, null_fd);
  close(null_fd);
  if (pid < 0) return -1;
  int status = wait_status(pid);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

// Milliseconds for each byte written to the input of `argv` (an `ssh -tt host 'cat > /dev/null'`)
// until its echo comes out of its output, `count` bytes paced `gap` apart; fewer samples when the
// echoes stopped.
inline std::vector<double> keystroke_samples_ms(const std::vector<std::string>& argv, int count,
                                                std::chrono::milliseconds gap) {
  std::vector<double> samples;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return samples;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = spawn_with(argv, in[0], out[1], null_fd);
  close(in[0]);
  close(out[1]);
  close(null_fd);
  if (pid < 0) return samples;
  auto read_byte = [&](int ms) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return read(out[0], &c, 1) == 1;
  };
  // Wait until the remote side echoes, then measure.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    [[maybe_unused]] auto n = write(in[1], "w", 1);
    ready = read_byte(100);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (read_byte(0)) {
  }
  for (int i = 0; ready && i < count; ++i) {
    std::this_thread::sleep_for(gap);
    auto start = std::chrono::steady_clock::now();
    if (write(in[1], "k", 1) != 1 || !read_byte(5000)) break;
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  close(in[1]);
  close(out[0]);
  kill(pid, SIGTERM);
  wait_status(pid);
  return samples;
}

// The median of keystroke_samples_ms; -1 when echoes stopped.
inline double keystroke_round_trip_ms(const std::vector<std::string>& argv, int count, std::chrono::milliseconds gap) {
  auto samples = keystroke_samples_ms(argv, count, gap);
  return samples.size() == static_cast<std::size_t>(count) ? median(samples) : -1;
}

}  // namespace bench
