#include "session/local_pty.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "core/checked_text.h"
#include "core/env.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "core/secure.h"
#include "session/output.h"

extern char** environ;

namespace session {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kOutputQueueCapacity = 256;
// How often the task asks whether the shell has ended when the system gives no descriptor that
// tells it (pidfd, Linux 5.3), and as a safety net when it does.
constexpr milliseconds kTick(100);
constexpr milliseconds kWatchedTick(5000);
constexpr milliseconds kDrainLimit(250);
// How often a session paused by the page's backlog looks again.
constexpr milliseconds kBacklogRecheck(5);
// A shell gets this long to end after the hang-up before it is killed.
constexpr milliseconds kHangupGrace(500);
constexpr milliseconds kHangupPoll(10);
constexpr std::uint16_t kMaxDimension = 32767;

constexpr const char* kFallbackShell = "/bin/sh";
constexpr const char* kWriteFailed = "Failed to write to local shell";
constexpr const char* kShellExited = "Shell exited";

using core::UniqueFd;

// A level-triggered wake-up for a thread blocked in poll().
class StopFd {
 public:
  StopFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw core::os_error(errno);
  }
  void raise() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }
  int get() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// A descriptor that turns readable when the process ends; invalid where the kernel has none.
// Always close-on-exec.
UniqueFd process_exit_fd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool set_size(int fd, std::uint32_t cols, std::uint32_t rows) {
  winsize ws{};
  ws.ws_col = pty_dimension(cols);
  ws.ws_row = pty_dimension(rows);
  return ::ioctl(fd, TIOCSWINSZ, &ws) == 0;
}

bool valid_utf8(const std::string& s) { return core::to_valid_utf8(s) == s; }

std::optional<std::string> passwd_field(bool shell) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found) return std::nullopt;
  const char* v = shell ? found->pw_shell : found->pw_dir;
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_directory() {
  if (auto home = core::process_environment().get("HOME"); home && !home->empty()) return home;
  return passwd_field(false);
}

// The backend's own environment with TERM and COLORTERM set for the terminal, less what the app
// set for its own libraries.
std::vector<std::string> shell_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=")) continue;
    if (core::own_environment_variable(entry.substr(0, entry.find('=')))) continue;
    out.emplace_back(entry);
  }
  out.emplace_back("TERM=xterm-256color");
  out.emplace_back("COLORTERM=truecolor");
  return out;
}

// The shell process. Reaped at most once; never signalled after it was reaped (its pid could
// then name another process).
class ShellProcess {
 public:
  explicit ShellProcess(pid_t pid) : pid_(pid) {}

  enum class State { Running, Exited, Failed };
  struct Check {
    State state;
    int error = 0;
  };

  Check try_wait() {
    std::lock_guard lock(mutex_);
    return try_wait_locked();
  }

  // Hangs the shell up as a closed terminal would (it passes the hang-up on to its jobs), then
  // kills it if it is still there after a short grace, and reaps it. Failures are ignored.
  void end() {
    std::lock_guard lock(mutex_);
    if (try_wait_locked().state != State::Running) return;
    ::kill(pid_, SIGHUP);
    auto deadline = std::chrono::steady_clock::now() + kHangupGrace;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kHangupPoll);
      if (try_wait_locked().state != State::Running) return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  Check try_wait_locked() {
    if (reaped_) return {State::Exited};
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return {State::Running};
    if (r == pid_) {
      reaped_ = true;
      return {State::Exited};
    }
    int err = errno;
    // Nothing left to wait for: it is gone, and it must not be signalled.
    if (err == ECHILD) reaped_ = true;
    return {State::Failed, err};
  }

  std::mutex mutex_;
  pid_t pid_;
  bool reaped_ = false;
};

using Chunk = std::vector<std::uint8_t>;

enum class WriterState { Running, ControlClosed, Failed };

// What the session's threads and task share. The task alone uses `output` and `child`.
struct LocalPty {
  LocalPty(bridge::Channel ch, UniqueFd m, ControlReceiver control_receiver, StopReceiver stop_receiver, pid_t pid)
      : channel(ch),
        output(std::move(ch)),
        master(std::make_shared<UniqueFd>(std::move(m))),
        control(std::move(control_receiver)),
        stop(std::move(stop_receiver)),
        child(pid),
        child_exit(process_exit_fd(pid)) {}

  bridge::Channel channel;
  SessionOutput output;
  std::shared_ptr<UniqueFd> master;
  ControlReceiver control;
  StopReceiver stop;
  ShellProcess child;
  std::shared_ptr<core::Handoff<Chunk>> chunks = std::make_shared<core::Handoff<Chunk>>(kOutputQueueCapacity);
  Doorbell bell;
  std::atomic<WriterState> writer{WriterState::Running};
  StopFd reader_stop;
  StopFd writer_stop;
  // Watched by the reader while it waits for output, so that an idle session needs no timer to
  // notice that its shell ended: the reader raises `child_ended` and rings the task's doorbell.
  UniqueFd child_exit;
  std::atomic<bool> child_ended{false};
};

// Waits until fd is ready for `events` or stop is raised. False when stopped or poll failed.
bool wait_ready(int fd, short events, const StopFd& stop) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

// Waits until the terminal has output, watching the shell's end meanwhile. False when stopped or
// poll failed.
bool wait_output(LocalPty& pty, int fd) {
  for (;;) {
    bool watch = pty.child_exit && !pty.child_ended.load();
    pollfd fds[3] = {{fd, POLLIN, 0}, {pty.reader_stop.get(), POLLIN, 0}, {watch ? pty.child_exit.get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    if (fds[2].revents) {
      pty.child_ended = true;
      pty.bell.ring();
    }
    if (fds[0].revents) return true;
  }
}

void local_pty_reader_thread(std::shared_ptr<LocalPty> pty, UniqueFd reader) {
  for (;;) {
    // Read first and wait only when nothing is there: polling a pty waits for the terminal's own
    // buffer work, which would cost a round trip per chunk under bulk output.
    Chunk chunk(kReadChunk);
    ssize_t n = ::read(reader.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!wait_output(*pty, reader.get())) break;
        continue;
      }
      break;  // EIO once the shell and everything it started have closed the terminal
    }
    if (n == 0) break;
    chunk.resize(static_cast<std::size_t>(n));
    if (!pty->chunks->send_blocking(std::move(chunk))) break;
    pty->bell.ring();
  }
  // The queue closes behind what is already in it; the task then sees the end.
  pty->chunks->close();
  pty->bell.ring();
}

// False when the write failed; true when it completed or the session is stopping.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes, const StopFd& stop) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_ready(fd, POLLOUT, stop)) return true;
      continue;
    }
    return false;
  }
  return true;
}

void local_pty_writer_thread(std::shared_ptr<LocalPty> pty, std::shared_ptr<UniqueFd> master,
                             std::shared_ptr<ControlQueue> control) {
  for (;;) {
    auto message = control->receive_blocking();
    if (!message) {
      pty->writer = WriterState::ControlClosed;
      break;
    }
    if (auto* write = std::get_if<Write>(&*message)) {
      bool ok = write_all(master->get(), write->bytes, pty->writer_stop);
      // Keystrokes may be passwords typed at a prompt.
      core::wipe(write->bytes);
      if (!ok) {
        pty->writer = WriterState::Failed;
        break;
      }
    } else {
      const auto& resize = std::get<Resize>(*message);
      set_size(master->get(), resize.cols, resize.rows);  // a refused resize is ignored
    }
  }
  pty->bell.ring();
}

bool over_backlog(const bridge::Channel& channel) { return channel.backlog_bytes() > kPageBacklogLimit; }

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

asio::awaitable<void> run_local_pty(std::shared_ptr<LocalPty> pty, core::Runtime* runtime) {
  auto& output = pty->output;
  auto next_tick = now();
  const auto tick = pty->child_exit ? kWatchedTick : kTick;
  std::optional<std::string> error;

  for (;;) {
    if (pty->stop.fired()) break;
    auto writer = pty->writer.load();
    if (writer == WriterState::ControlClosed) break;
    if (writer == WriterState::Failed) {
      error = kWriteFailed;
      break;
    }

    bool paused = over_backlog(pty->channel);
    bool reader_ended = false;
    while (!paused) {
      auto chunk = pty->chunks->try_receive();
      if (!chunk) {
        reader_ended = pty->chunks->is_finished();
        break;
      }
      output.push(*chunk);
      paused = over_backlog(pty->channel);
    }
    if (reader_ended) break;

    auto t = now();
    if (t >= next_tick || pty->child_ended.load()) {
      auto check = pty->child.try_wait();
      if (check.state == ShellProcess::State::Exited) break;
      if (check.state == ShellProcess::State::Failed) {
        error = "Failed to check local shell: " + core::os_error(check.error).outermost();
        break;
      }
      next_tick = t + tick;  // missed ticks are skipped, not made up
    }
    if (auto d = output.flush_deadline(); d && t >= *d) output.flush();

    auto wake = next_tick;
    if (auto d = output.flush_deadline()) wake = std::min(wake, *d);
    if (paused) wake = std::min(wake, t + kBacklogRecheck);
    co_await pty->bell.wait_until(wake);
  }

  // The writer thread ends with the control queue.
  pty->control.close();
  pty->writer_stop.raise();

  // End the shell on the blocking pool while what it wrote last is still taken for a moment.
  Latch ended;
  asio::post(runtime->blocking(), [pty, ended] {
    pty->child.end();
    ended.fire();
  });
  auto drain_until = now() + kDrainLimit;
  for (;;) {
    while (auto chunk = pty->chunks->try_receive()) output.push(*chunk);
    if (pty->chunks->is_finished()) break;
    auto t = now();
    if (t >= drain_until) break;
    if (auto d = output.flush_deadline(); d && t >= *d) output.flush();
    auto wake = drain_until;
    if (auto d = output.flush_deadline()) wake = std::min(wake, *d);
    co_await pty->bell.wait_until(wake);
  }
  co_await ended.wait();

  // Nothing of the session stays behind: the reader lets go of its descriptor, the master closes.
  pty->reader_stop.raise();
  pty->chunks->discard();
  pty->master.reset();

  output.flush();
  if (error)
    output.status("error", *error);
  else
    output.status("closed", kShellExited);
}

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

std::uint16_t pty_dimension(std::uint32_t requested) {
  if (requested == 0) return 1;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(requested, kMaxDimension));
}

std::string local_shell_program(const core::Environment& env) {
  if (auto shell = env.get("SHELL"); shell && !shell->empty() && valid_utf8(*shell)) return *shell;
  if (auto shell = passwd_field(true)) return *shell;
  return kFallbackShell;
}

SessionParts spawn_local_pty(core::Runtime& runtime, std::uint32_t cols, std::uint32_t rows,
                             const std::optional<std::string>& cwd, bridge::Channel channel) {
  if (cwd) core::check_text(*cwd, core::TextUse::Path, "Working directory");
  // 1. The pseudo-terminal pair, sized.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) throw core::os_error(errno, "Failed to open local PTY");
  char slave_name[128];
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0)
    throw core::os_error(errno, "Failed to open local PTY");
  if (!set_size(master.get(), cols, rows)) throw core::os_error(errno, "Failed to open local PTY");
  // Held until the shell has its own, so the terminal never sees a moment without a slave side.
  UniqueFd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) throw core::os_error(errno, "Failed to open local PTY");
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    throw core::os_error(errno, "Failed to open local PTY");

  // 2. The program and its surroundings.
  std::string program = local_shell_program();
  std::optional<std::string> dir = cwd ? cwd : home_directory();

  // 3, 4. The reader gets its own descriptor; the writer and the task share the master.
  UniqueFd reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader) throw core::os_error(errno, "Failed to clone PTY reader");

  // 5. The shell: a new session whose controlling terminal is the slave (opened after setsid), the
  // slave on 0-2, default signal handling, and nothing else of ours.
  SpawnFileActions fa;
  SpawnAttributes attr;
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  int rc = posix_spawn_file_actions_addopen(&fa.actions, 0, slave_name, O_RDWR, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, 0, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, 0, 2);
  if (rc == 0 && dir) rc = posix_spawn_file_actions_addchdir_np(&fa.actions, dir->c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.attributes, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.attributes, &all_signals);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) throw core::os_error(rc, "Failed to spawn local shell");

  std::vector<std::string> env = shell_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string login_flag = "-l";
  char* argv[] = {program.data(), login_flag.data(), nullptr};
  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, &attr.attributes, argv, envp.data());
  if (rc != 0) throw core::os_error(rc, "Failed to spawn local shell");
  slave.reset();

  // 6, 7. Queues, output and the first status.
  auto [control_sender, control_receiver] = make_control_queue();
  auto [stop_sender, stop_receiver] = make_stop_signal();
  auto control_queue = control_receiver.queue();
  std::shared_ptr<LocalPty> pty;
  try {
    pty = std::make_shared<LocalPty>(channel, std::move(master), std::move(control_receiver), stop_receiver, pid);
  } catch (...) {
    ShellProcess(pid).end();
    throw;
  }
  pty->stop.on_fire([weak = std::weak_ptr<LocalPty>(pty)] {
    if (auto p = weak.lock()) p->bell.ring();
  });
  pty->output.status("connected", program);

  // 8. The threads.
  try {
    std::thread(local_pty_reader_thread, pty, std::move(reader)).detach();
    std::thread(local_pty_writer_thread, pty, pty->master, control_queue).detach();
  } catch (const std::system_error&) {
    // A reader may have started; it ends with the queue. The shell must not outlive the failure.
    pty->reader_stop.raise();
    pty->chunks->discard();
    pty->control.close();
    pty->writer_stop.raise();
    pty->child.end();
    throw core::Error("Failed to start local shell threads").context("Failed to spawn local shell");
  }

  // 9. The task.
  TaskHandle task;
  asio::co_spawn(runtime.executor(), run_local_pty(pty, &runtime), [task](std::exception_ptr) { task.fire(); });
  return SessionParts{std::nullopt, std::move(control_sender), std::move(stop_sender), task};
}

}  // namespace session
