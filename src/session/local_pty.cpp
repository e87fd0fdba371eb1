#include "session/local_pty.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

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

// How often the task asks whether the shell has ended when the system gives no descriptor that
// tells it (pidfd, Linux 5.3), and as a safety net when it does.
constexpr milliseconds kTick(100);
constexpr milliseconds kWatchedTick(5000);
constexpr milliseconds kDrainLimit(250);
// A shell gets this long to end after the hang-up before it is killed.
constexpr milliseconds kHangupGrace(500);
constexpr milliseconds kHangupPoll(10);
constexpr std::uint16_t kMaxDimension = 32767;

constexpr const char* kFallbackShell = "/bin/sh";
constexpr const char* kLocalShellWriteFailed = "Failed to write to local shell";
constexpr const char* kShellExited = "Shell exited";

using core::UniqueFd;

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

// The pty's master as the terminal loop's transport: output read straight from the master,
// keystrokes written to it, and the shell watched for its end. The loop alone touches it, on the
// session's strand.
class LocalPtyTransport {
 public:
  LocalPtyTransport(const asio::any_io_executor& executor, UniqueFd master, pid_t pid)
      : master_(executor), exit_(executor), tick_(executor), child_(pid) {
    UniqueFd exit = process_exit_fd(pid);
    master_.assign(master.get());
    master.release();
    // The loop reads on past the reactor's answer until the pty is empty: that read must not wait.
    master_.non_blocking(true);
    if (exit) {
      exit_.assign(exit.get());
      exit.release();
    }
  }

  asio::awaitable<bool> read(SessionOutput& output) {
    std::error_code error;
    // Asio reads before it waits, and waits only when nothing is there: polling a pty first waits
    // for the terminal's own buffer work, which would cost a round trip per chunk under bulk output.
    std::size_t n = co_await master_.async_read_some(asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw std::system_error(error);
    // EIO once the shell and everything it started have closed the terminal.
    if (error || n == 0) co_return false;
    // Whatever else the shell has written by now comes in the same turn: each wait for the reactor
    // is a trip through the runtime's queue, and a shell blocked on a full terminal waits for it.
    while (n < buffer_.size()) {
      ssize_t more = ::read(master_.native_handle(), buffer_.data() + n, buffer_.size() - n);
      if (more <= 0) break;  // nothing more for now (EAGAIN), or the end, which the next read reports
      n += static_cast<std::size_t>(more);
    }
    output.push(std::span<const std::uint8_t>(buffer_.data(), n));
    co_return true;
  }

  asio::awaitable<void> write(std::span<const std::uint8_t> bytes) {
    std::error_code error;
    co_await asio::async_write(master_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) throw std::system_error(error);
    if (error) throw core::Error(kLocalShellWriteFailed);
  }

  void resize(std::uint32_t cols, std::uint32_t rows) {
    set_size(master_.native_handle(), cols, rows);  // a refused resize is ignored
  }

  bool write_failure_ends() const { return true; }

  // Completes when the shell has ended, or when asking about it failed. The kernel's exit
  // descriptor (pidfd, Linux 5.3) tells at once; a tick asks where there is none, and as a safety
  // net where there is.
  asio::awaitable<void> watch() {
    using namespace asio::experimental::awaitable_operators;
    const auto tick = exit_.is_open() ? kWatchedTick : kTick;
    for (;;) {
      auto check = child_.try_wait();
      if (check.state == ShellProcess::State::Exited) co_return;
      if (check.state == ShellProcess::State::Failed) {
        error_ = "Failed to check local shell: " + core::os_error(check.error).outermost();
        co_return;
      }
      tick_.expires_after(tick);
      if (exit_.is_open()) {
        auto exited = exit_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        auto ticked = tick_.async_wait(asio::use_awaitable);
        co_await (std::move(exited) || std::move(ticked));
      } else {
        co_await tick_.async_wait(asio::use_awaitable);
      }
    }
  }

  // What the shell wrote last, taken for at most `limit` or until the terminal's end.
  asio::awaitable<void> drain(SessionOutput& output, milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto until = now() + limit;
    for (;;) {
      auto wake = until;
      if (auto d = output.flush_deadline()) wake = std::min(wake, *d);
      tick_.expires_at(wake);
      auto reading = read(output);
      auto timing = tick_.async_wait(asio::use_awaitable);
      auto first = co_await (std::move(reading) || std::move(timing));
      if (first.index() == 0 && !std::get<0>(first)) co_return;
      auto t = now();
      if (auto d = output.flush_deadline(); d && t >= *d) output.flush();
      if (t >= until) co_return;
    }
  }

  // Lets go of the terminal: the master closes, and the shell's side sees the hang-up.
  void close() {
    std::error_code ignored;
    master_.close(ignored);
    exit_.close(ignored);
  }

  ShellProcess& child() { return child_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

  asio::posix::stream_descriptor master_;
  asio::posix::stream_descriptor exit_;
  asio::steady_timer tick_;
  ShellProcess child_;
  std::array<std::uint8_t, kPtyReadMax> buffer_{};
  std::optional<std::string> error_;
};

// One local shell session's task state. The task alone touches it, on its strand.
struct LocalPty {
  LocalPty(const asio::any_io_executor& executor, bridge::Channel channel, UniqueFd master,
           ControlReceiver control_receiver, StopReceiver stop_receiver, pid_t pid)
      : transport(executor, std::move(master), pid),
        output(std::move(channel)),
        control(std::move(control_receiver)),
        stop(std::move(stop_receiver)) {}

  LocalPtyTransport transport;
  SessionOutput output;
  ControlReceiver control;
  StopReceiver stop;
};

asio::awaitable<void> run_local_pty(std::shared_ptr<LocalPty> pty, core::Runtime* runtime) {
  auto& output = pty->output;
  auto io = run_terminal_io(pty->transport, output, pty->control, pty->stop);
  TerminalIoResult result = co_await std::move(io);
  std::optional<std::string> error = pty->transport.error();
  if (result.end == TerminalIoEnd::WriteFailed) error = kLocalShellWriteFailed;

  // Keystrokes still queued are dropped.
  pty->control.close();

  // End the shell on the blocking pool while what it wrote last is still taken for a moment.
  Latch ended;
  asio::post(runtime->blocking(), [pty, ended] {
    pty->transport.child().end();
    ended.fire();
  });
  if (result.end != TerminalIoEnd::OutputEnded) {
    auto draining = pty->transport.drain(output, kDrainLimit);
    co_await std::move(draining);
  }
  co_await ended.wait();

  // Nothing of the session stays behind.
  pty->transport.close();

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
  auto strand = asio::make_strand(runtime.executor());
  std::shared_ptr<LocalPty> pty;
  try {
    pty = std::make_shared<LocalPty>(strand, channel, std::move(master), std::move(control_receiver), stop_receiver, pid);
  } catch (...) {
    ShellProcess(pid).end();
    throw;
  }
  pty->output.status("connected", program);

  // 8. The task.
  TaskHandle task;
  asio::co_spawn(strand, run_local_pty(pty, &runtime), [task](std::exception_ptr) { task.fire(); });
  return SessionParts{std::nullopt, std::move(control_sender), std::move(stop_sender), task};
}

}  // namespace session
