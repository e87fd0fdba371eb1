#include "ssh/connection_actor.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/error.h"
#include "core/text.h"
#include "ssh/disconnect_slot.h"

// ssh_send_keepalive is declared among the server functions but serves clients as well.
#include <libssh/server.h>

namespace ssh::detail {

std::atomic<std::size_t> g_live_threads{0};

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

namespace {

// libssh 0.10 reads the session's socket this much per poll (its MAX_BUF_SIZE), whatever is there.
constexpr std::uint64_t kLibsshReadBytes = 4096;
// Polls of the session's socket one pass of the loop makes while each read fills libssh's buffer:
// 256 KiB, eight full packets (a relay's whole buffer), before the channels get their turn. Each
// pass costs its own work and a send to a relay's socket; larger passes spread them over more bytes.
constexpr int kReadsPerPass = 64;

// libssh expands '%' escapes in known_hosts paths; a literal '%' is written "%%".
std::string escape_percent(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

int on_wake(socket_t fd, int, void* userdata) {
  // One read takes an eventfd's whole count and sets it back to zero; libssh calls this only when
  // the poll found it readable, so a second read would only ever meet EAGAIN.
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
  *static_cast<bool*>(userdata) = true;
  return 0;
}

}  // namespace

// ---- Actor ----

Actor::Actor(const ConnectionOptions& options) : options_(options), keepalive_(options.max_unanswered_keepalives) {
  ensure_libssh_initialized();
  session_.reset(ssh_new());
  if (!session_) throw core::Error("Could not create an SSH session");
  ssh_session s = session_.get();
  auto set = [&](ssh_options_e option, const void* value, const char* what) {
    if (ssh_options_set(s, option, value) != SSH_OK)
      throw core::Error(std::string("Could not set SSH option ") + what + ": " + session_error_text(s));
  };
  // Logging stays off: libssh would print packets, and with them secrets.
  int verbosity = SSH_LOG_NOLOG;
  set(SSH_OPTIONS_LOG_VERBOSITY, &verbosity, "log level");
  // Never ~/.ssh/config or /etc/ssh/ssh_config (no ProxyCommand, no surprises).
  bool process_config = false;
  set(SSH_OPTIONS_PROCESS_CONFIG, &process_config, "config processing");
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  if (ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK)
    throw core::Error("Invalid SSH host name: " + core::shortened(options_.host));
  int port = options_.port;
  set(SSH_OPTIONS_PORT, &port, "port");
  // Some libssh builds refuse legitimate user names here; the authentication calls pass the user
  // themselves, so a neutral placeholder only keeps libssh from looking up the local account.
  if (options_.username.empty() || ssh_options_set(s, SSH_OPTIONS_USER, options_.username.c_str()) != SSH_OK)
    set(SSH_OPTIONS_USER, "ssh", "user");
  // libssh would find its own ~/.ssh through the password database; it only expands "%d" with it,
  // so point it at the directory of the known_hosts file we chose.
  std::string ssh_dir = options_.known_hosts_file.substr(0, options_.known_hosts_file.rfind('/'));
  if (ssh_dir.empty()) ssh_dir = "/";
  set(SSH_OPTIONS_SSH_DIR, ssh_dir.c_str(), "ssh directory");
  set(SSH_OPTIONS_KNOWNHOSTS, escape_percent(options_.known_hosts_file).c_str(), "known_hosts file");
  // The system-wide known_hosts is never consulted.
  set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "global known_hosts file");
  int strict = 1;
  set(SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict, "host key checking");
  if (options_.host_key_algorithms) set(SSH_OPTIONS_HOSTKEYS, options_.host_key_algorithms->c_str(), "host keys");
  std::uint64_t rekey_bytes = options_.rekey_bytes;
  set(SSH_OPTIONS_REKEY_DATA, &rekey_bytes, "rekey data");
  std::uint32_t rekey_seconds = kRekeySeconds;
  set(SSH_OPTIONS_REKEY_TIME, &rekey_seconds, "rekey time");
  // The route connect sets no-delay on the first hop's socket itself.
  int nodelay = 0;
  set(SSH_OPTIONS_NODELAY, &nodelay, "no-delay");
  // libssh 0.10 has no option for the Diffie-Hellman group-exchange sizes (it asks for 2048, 2048
  // and 8192 bits) nor for a channel's first window and largest packet (64,000 and 32,768 bytes);
  // the connection test reads them from the server's debug log. Windows are grown to
  // kChannelWindowBytes once a channel is open. The per-channel buffer is ours, not libssh's:
  // kChannelInboundMessages events and kChannelInboundBytes bytes (ssh/channel.h).
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, &socket_counter_, &packet_counter_);

  wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd_) throw core::os_error(errno, "Could not create the SSH connection's wake-up descriptor");
  event_.reset(ssh_event_new());
  if (!event_) throw core::Error("Could not create the SSH connection's event loop");
  if (ssh_event_add_fd(event_.get(), wake_fd_.get(), POLLIN, on_wake, &woken_) != SSH_OK)
    throw core::Error("Could not watch the SSH connection's wake-up descriptor");
}

Actor::~Actor() = default;

void Actor::start(core::UniqueFd stream) {
  set_nonblocking(stream.get());
  stream_ = std::move(stream);
  ++g_live_threads;
  try {
    std::thread([self = shared_from_this()] { self->thread_main(); }).detach();
  } catch (...) {
    --g_live_threads;
    throw;
  }
}

void Actor::ring() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
}

void Actor::post(Command command) {
  std::string ended_text;
  {
    std::lock_guard lock(queue_mutex_);
    if (!stopped_) {
      queue_.push_back(std::move(command));
      ring();
      return;
    }
    ended_text = end_text_;
  }
  if (command.ended) command.ended(ended_text);
}

void Actor::submit(PendingStep step) {
  auto ended = step.ended;
  post(Command{[this, step = std::move(step)]() mutable { steps_.push_back(std::move(step)); }, std::move(ended)});
}

void Actor::request_shutdown() {
  std::lock_guard lock(queue_mutex_);
  shutdown_requested_ = true;
  ring();
}

void Actor::thread_main() {
  pthread_setname_np(pthread_self(), "ssh-connection");
  // libssh's log level is per thread.
  ssh_set_log_level(SSH_LOG_NOLOG);
  loop();
  cleanup();
  --g_live_threads;
}

void Actor::loop() {
  for (;;) {
    woken_ = false;
    pass_again_ = false;
    // Packets libssh takes in while a pass runs (any call may read the socket) can have set a
    // channel's end, a request's answer or room in a peer's window after that channel was
    // serviced; the socket is drained by then, so the poll would sleep on them.
    const auto packets_at_start = packet_counter_.in_packets;
    run_commands();
    bool shutdown = false;
    {
      std::lock_guard lock(queue_mutex_);
      shutdown = shutdown_requested_;
    }
    if (shutdown) {
      finish(kConnectionClosedMessage);
      return;
    }
    run_steps();
    if (transport_down()) {
      end_transport(parse_transport_error(session_error_text(session_.get())));
      return;
    }
    if (authenticated_) {
      service_channels();
      service_lingering();
      service_closing();
      if (transport_down()) {
        end_transport(parse_transport_error(session_error_text(session_.get())));
        return;
      }
      if (keepalive_due()) {
        end_transport(keepalive_timeout_end());
        return;
      }
    }
    wake_readers();
    // A wake-up taken while this pass ran (see woken_), packets handled during it, or work it left
    // (pass_again_) ask for another pass at once.
    const bool again = woken_ || pass_again_ || packet_counter_.in_packets != packets_at_start;
    const int polled = poll_session(again ? 0 : poll_timeout_ms());
    wake_readers();
    if (polled == SSH_ERROR && !transport_down()) {
      // poll() itself failed (it retries EINTR); failing again and again would spin.
      if (++poll_failures_ > 100) {
        finish("SSH connection's event loop failed");
        return;
      }
    } else {
      poll_failures_ = 0;
    }
  }
}

int Actor::poll_session(int timeout_ms) {
  const bool sleeps = timeout_ms != 0;
  const auto sent_before = packet_counter_.out_packets;
  const auto in_before = socket_counter_.in_bytes;
  if (sleeps && gather_.gather(sent_before) && !serves_sockets()) {
    wait_for_commands(timeout_ms);
    timeout_ms = 0;
  }
  auto read_before = socket_counter_.in_bytes;
  int rc = ssh_event_dopoll(event_.get(), timeout_ms);
  // A read that filled libssh's whole buffer most likely left more on the socket: read on before the
  // channels are serviced, so that a pass moves several reads' worth of data (fewer, larger writes
  // to a relay's socket and fewer events for a consumer) and the pass's own work is paid once for
  // them. A read that came up short, a wake-up, or the limit ends it.
  for (int reads = 1; rc != SSH_ERROR && reads < kReadsPerPass && !woken_ &&
                      socket_counter_.in_bytes - read_before == kLibsshReadBytes;
       ++reads) {
    read_before = socket_counter_.in_bytes;
    rc = ssh_event_dopoll(event_.get(), 0);
  }
  if (sleeps) gather_.slept(socket_counter_.in_bytes != in_before, sent_before);
  return rc;
}

void Actor::wait_for_commands(int timeout_ms) {
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kGatherWait);
  if (timeout_ms >= 0) wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(timeout_ms));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec limit{static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
  // A command found here is taken by the poll that follows, which sees the descriptor still set.
  pollfd p{wake_fd_.get(), POLLIN, 0};
  ::ppoll(&p, 1, &limit, nullptr);
}

bool Actor::serves_sockets() const {
  if (!lingering_.empty()) return true;
  return std::any_of(channels_.begin(), channels_.end(), [](const auto& entry) { return entry.second->relay != nullptr; });
}

void Actor::run_commands() {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return;
    running_.swap(queue_);
  }
  for (auto& command : running_) command.run();
  running_.clear();
}

void Actor::run_steps() {
  for (std::size_t i = 0; i < steps_.size();) {
    // A step may queue further steps; take it out first so the vector can grow.
    auto step = std::move(steps_[i]);
    steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!step.step(session_.get())) {
      steps_.insert(steps_.begin() + static_cast<std::ptrdiff_t>(i), std::move(step));
      ++i;
    }
  }
}

bool Actor::transport_down() const {
  if (!connect_started_) return false;
  return (ssh_get_status(session_.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

std::optional<std::monostate> Actor::step_connect(ssh_session s) {
  if (!connect_started_) {
    int fd = stream_.release();
    if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK) {
      ::close(fd);
      throw core::Error(session_error_text(s));
    }
    connect_started_ = true;
  }
  int rc = ssh_connect(s);
  if (!session_in_event_ && ssh_get_fd(s) >= 0) {
    if (ssh_event_add_session(event_.get(), s) == SSH_OK) session_in_event_ = true;
  }
  if (rc == SSH_AGAIN) return std::nullopt;
  if (rc != SSH_OK) throw core::Error(session_error_text(s));
  return std::monostate{};
}

void Actor::set_authenticated() {
  if (authenticated_) return;
  authenticated_ = true;
  next_keepalive_ = std::chrono::steady_clock::now() + options_.keepalive_interval;
}

bool Actor::keepalive_due() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_keepalive_) return false;
  if (keepalive_.tick(packet_counter_.in_packets) == KeepaliveMonitor::Action::TimedOut) return true;
  // libssh keeps one keepalive request outstanding: the first call collects the reply of the
  // previous one (if it came), the second sends a new request when none is outstanding.
  ssh_send_keepalive(session_.get());
  ssh_send_keepalive(session_.get());
  next_keepalive_ = now + options_.keepalive_interval;
  return false;
}

int Actor::poll_timeout_ms() const {
  if (!authenticated_) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive_ - std::chrono::steady_clock::now());
  long long limit = lingering_.empty() && closing_.empty() ? 60 * 60 * 1000 : kLingerCheckMs;
  if (held_readers_due_) {
    // Rounded up: a poll that ends before the reader is due would only find it held again.
    auto until = std::chrono::ceil<std::chrono::milliseconds>(*held_readers_due_ - std::chrono::steady_clock::now());
    limit = std::min<long long>(limit, std::max<long long>(until.count(), 0));
  }
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, limit));
}

// ---- the end ----

void Actor::end_transport(const TransportEnd& end) {
  open_ = false;
  // The record first: whoever learns below that the transport is gone finds it written.
  if (options_.disconnect) record_transport_end(*options_.disconnect, options_.hop, options_.total, end);
  for (auto& [id, record] : channels_) {
    if (record->state) push_event(*record->state, ChannelTransportGone{});
  }
  finish(end.text.empty() ? kTransportInterrupted : end.text);
}

void Actor::finish(const std::string& reason) {
  open_ = false;
  std::deque<Command> left;
  {
    std::lock_guard lock(queue_mutex_);
    stopped_ = true;
    end_text_ = reason;
    left.swap(queue_);
  }
  for (auto& command : left)
    if (command.ended) command.ended(reason);
  auto steps = std::move(steps_);
  steps_.clear();
  for (auto& step : steps)
    if (step.ended) step.ended(reason);
  for (auto& [id, record] : channels_) {
    if (record->state) push_event(*record->state, ChannelTransportGone{});
    remove_channel(*record);
  }
  channels_.clear();
  free_closing();
}

void Actor::cleanup() {
  ssh_session s = session_.get();
  // Our descriptors leave the event first; freeing the event hands the session's socket back.
  ssh_event_remove_fd(event_.get(), wake_fd_.get());
  if (session_in_event_) ssh_event_remove_session(event_.get(), s);
  event_.reset();
  if (connect_started_) {
    // libssh closes the socket itself when the transport failed; a socket it still holds was set
    // through SSH_OPTIONS_FD, which ssh_disconnect leaves open.
    int fd = ssh_get_fd(s);
    if (fd >= 0) {
      ssh_disconnect(s);
      ::close(fd);
    }
  }
  session_.reset();
  stream_.reset();
}

void submit_step(const std::shared_ptr<Actor>& actor, std::function<bool(ssh_session)> step,
                 std::function<void(const std::string&)> ended) {
  actor->submit(PendingStep{std::move(step), std::move(ended)});
}

}  // namespace ssh::detail
