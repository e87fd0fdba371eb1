#include "ssh/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "session/mod.h"
#include "ssh/channel_state.h"
#include "ssh/disconnect.h"
#include "ssh/keepalive.h"
#include "ssh/libssh_handles.h"
#include "ssh/relay.h"

// ssh_send_keepalive is declared among the server functions but serves clients as well.
#include <libssh/server.h>

namespace ssh {

namespace {

std::atomic<std::size_t> g_live_threads{0};

constexpr std::size_t kReadChunk = 32 * 1024;
// Bytes handed to libssh per channel and wake-up; the channel's window bounds it further.
constexpr std::size_t kWriteBurst = 256 * 1024;

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// libssh expands '%' escapes in known_hosts paths; a literal '%' is written "%%".
std::string escape_percent(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

namespace detail {

class Actor;

// One channel as the I/O thread keeps it: the libssh channel, its callbacks (at a stable address,
// libssh holds a pointer to them), and either a consumer's state or a relay to a local socket.
struct ChannelRecord {
  Actor* actor = nullptr;
  std::uint64_t id = 0;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::shared_ptr<ChannelState> state;  // consumer channels
  std::unique_ptr<Relay> relay;         // relays
  core::UniqueFd socket;                      // relays: the local end
  std::shared_ptr<RelayHandle> handle;  // relays: the owner's hold, if any
  short polled_events = 0;              // relays: what the socket is registered for
  bool leftover[2] = {false, false};    // libssh still holds data we had no room for
  bool remote_eof = false;
  bool eof_delivered = false;
  std::optional<ChannelEvent> exit_event;
  bool exit_delivered = false;
  bool remote_closed = false;
  bool closed_delivered = false;
  bool eof_sent = false;
  bool opening = true;  // set up in progress: nothing is serviced yet, but callbacks record
  bool done = false;
};

// A queued piece of work for the I/O thread, and what to do instead if the thread has ended.
struct Command {
  std::function<void()> run;
  std::function<void(const std::string&)> ended;
};

struct PendingStep {
  std::function<bool(ssh_session)> step;
  std::function<void(const std::string&)> ended;
};

class Actor : public std::enable_shared_from_this<Actor> {
 public:
  explicit Actor(const ConnectionOptions& options);
  ~Actor();

  void start(core::UniqueFd stream);
  void ring();
  // Queues work for the I/O thread; runs `ended` at once when the thread has ended.
  void post(Command command);
  void submit(PendingStep step);
  void request_shutdown();
  bool is_open() const { return open_.load(); }

  // ---- I/O thread only ----
  std::optional<std::monostate> step_connect(ssh_session session);
  void set_authenticated();
  // A channel being opened: its record, with the callbacks registered, exists from the channel's
  // creation on, so nothing the server sends while it is set up is missed. Serviced only once
  // `opening` is cleared.
  ChannelRecord& begin_consumer_channel(ssh_channel channel);
  ChannelRecord& begin_relay_channel(ssh_channel channel, core::UniqueFd socket,
                                     std::shared_ptr<RelayHandle> handle = nullptr);
  ChannelRecord* find_channel(std::uint64_t id);
  // Closes and frees a channel at once (a failed or abandoned opening).
  void drop_channel(std::uint64_t id);

  // libssh channel callbacks.
  int take_data(ChannelRecord& record, const std::uint8_t* data, std::size_t size, bool is_stderr);

 private:
  void thread_main();
  void loop();
  void run_commands();
  void run_steps();
  bool transport_down() const;
  void service_channels();
  void service_consumer(ChannelRecord& record);
  void service_relay(ChannelRecord& record);
  void pull_leftovers(ChannelRecord& record);
  void update_socket_poll(ChannelRecord& record);
  ChannelRecord& add_channel(ssh_channel channel);
  void attach_consumer(ChannelRecord& record);
  void attach_relay(ChannelRecord& record, core::UniqueFd socket, std::shared_ptr<RelayHandle> handle);
  void free_channel(ssh_channel channel);
  void remove_channel(ChannelRecord& record);
  bool keepalive_due();
  int poll_timeout_ms() const;
  void end_transport(const TransportEnd& end);
  void finish(const std::string& reason);
  void cleanup();

  // Set before the thread starts, then owned by the I/O thread.
  ConnectionOptions options_;
  SessionPtr session_;
  EventPtr event_;
  core::UniqueFd stream_;
  core::UniqueFd wake_fd_;
  ssh_counter_struct socket_counter_{};
  ssh_counter_struct packet_counter_{};
  bool connect_started_ = false;
  bool session_in_event_ = false;
  bool authenticated_ = false;
  int poll_failures_ = 0;
  std::vector<PendingStep> steps_;
  std::map<std::uint64_t, std::unique_ptr<ChannelRecord>> channels_;
  std::uint64_t next_channel_id_ = 1;
  KeepaliveMonitor keepalive_;
  std::chrono::steady_clock::time_point next_keepalive_{};

  // Shared with other threads.
  std::mutex queue_mutex_;
  std::deque<Command> queue_;
  bool stopped_ = false;            // guarded by queue_mutex_: the thread takes nothing more
  bool shutdown_requested_ = false;  // guarded by queue_mutex_
  std::string end_text_;            // guarded by queue_mutex_: why the thread ended
  std::atomic<bool> open_{true};
};

// ---- libssh callbacks (called on the I/O thread from inside libssh) ----

int on_channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* record = static_cast<ChannelRecord*>(user);
  return static_cast<int>(
      record->actor->take_data(*record, static_cast<const std::uint8_t*>(data), len, is_stderr != 0));
}

void on_channel_eof(ssh_session, ssh_channel, void* user) { static_cast<ChannelRecord*>(user)->remote_eof = true; }

void on_channel_close(ssh_session, ssh_channel, void* user) {
  auto* record = static_cast<ChannelRecord*>(user);
  record->remote_eof = true;
  record->remote_closed = true;
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ChannelRecord*>(user)->exit_event = ChannelExitStatus{status};
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* message, const char*,
                    void* user) {
  static_cast<ChannelRecord*>(user)->exit_event =
      ChannelExitSignal{signal ? signal : "", core != 0, message ? message : ""};
}

int on_wake(socket_t fd, int, void*) {
  std::uint64_t count;
  while (::read(fd, &count, sizeof count) > 0) {
  }
  return 0;
}

int on_relay_socket(socket_t, int, void*) { return 0; }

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
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, &socket_counter_, &packet_counter_);

  wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd_) throw core::os_error(errno, "Could not create the SSH connection's wake-up descriptor");
  event_.reset(ssh_event_new());
  if (!event_) throw core::Error("Could not create the SSH connection's event loop");
  if (ssh_event_add_fd(event_.get(), wake_fd_.get(), POLLIN, on_wake, nullptr) != SSH_OK)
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
      if (transport_down()) {
        end_transport(parse_transport_error(session_error_text(session_.get())));
        return;
      }
      if (keepalive_due()) {
        end_transport(keepalive_timeout_end());
        return;
      }
    }
    if (ssh_event_dopoll(event_.get(), poll_timeout_ms()) == SSH_ERROR && !transport_down()) {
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

void Actor::run_commands() {
  std::deque<Command> commands;
  {
    std::lock_guard lock(queue_mutex_);
    commands.swap(queue_);
  }
  for (auto& command : commands) command.run();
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
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60 * 60 * 1000));
}

// ---- channels ----

ChannelRecord& Actor::begin_consumer_channel(ssh_channel channel) {
  ChannelRecord& record = add_channel(channel);
  attach_consumer(record);
  return record;
}

ChannelRecord& Actor::begin_relay_channel(ssh_channel channel, core::UniqueFd socket,
                                          std::shared_ptr<RelayHandle> handle) {
  ChannelRecord& record = add_channel(channel);
  attach_relay(record, std::move(socket), std::move(handle));
  return record;
}

ChannelRecord* Actor::find_channel(std::uint64_t id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

void Actor::drop_channel(std::uint64_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  remove_channel(*it->second);
  channels_.erase(it);
}

ChannelRecord& Actor::add_channel(ssh_channel channel) {
  auto record = std::make_unique<ChannelRecord>();
  record->actor = this;
  record->id = next_channel_id_++;
  record->channel = channel;
  auto& cb = record->callbacks;
  cb.userdata = record.get();
  cb.channel_data_function = on_channel_data;
  cb.channel_eof_function = on_channel_eof;
  cb.channel_close_function = on_channel_close;
  cb.channel_exit_status_function = on_exit_status;
  cb.channel_exit_signal_function = on_exit_signal;
  ssh_callbacks_init(&cb);
  ssh_add_channel_callbacks(channel, &cb);
  auto& ref = *record;
  channels_.emplace(ref.id, std::move(record));
  return ref;
}

void Actor::attach_consumer(ChannelRecord& record) {
  auto state = std::make_shared<ChannelState>();
  std::weak_ptr<Actor> weak = shared_from_this();
  state->wake = [weak] {
    if (auto actor = weak.lock()) actor->ring();
  };
  record.state = std::move(state);
}

void Actor::attach_relay(ChannelRecord& record, core::UniqueFd socket, std::shared_ptr<RelayHandle> handle) {
  set_nonblocking(socket.get());
  record.socket = std::move(socket);
  record.relay = std::make_unique<Relay>();
  if (handle) {
    const auto& preface = handle->preface();
    if (!preface.empty()) record.relay->from_channel(preface.data(), preface.size());
    std::weak_ptr<Actor> weak = shared_from_this();
    handle->bind([weak] {
      if (auto actor = weak.lock()) actor->ring();
    });
    record.handle = std::move(handle);
  }
}

void Actor::free_channel(ssh_channel channel) {
  if (!channel) return;
  if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
  ssh_channel_free(channel);
}

int Actor::take_data(ChannelRecord& record, const std::uint8_t* data, std::size_t size, bool is_stderr) {
  if (record.done) return static_cast<int>(size);
  std::size_t taken = 0;
  if (record.relay) {
    if (is_stderr) return static_cast<int>(size);  // direct-tcpip has no stderr
    taken = record.relay->from_channel(data, size);
  } else if (record.state) {
    ChannelState& state = *record.state;
    std::optional<ChannelEvent> deliver;
    CompletionPtr<ChannelEvent> reader;
    {
      std::lock_guard lock(state.mutex);
      if (state.close_requested || state.final_queued) return static_cast<int>(size);
      std::size_t room = state.inbound_bytes < kChannelInboundBytes ? kChannelInboundBytes - state.inbound_bytes : 0;
      taken = std::min(size, room);
      if (taken > 0)
        reader = state.push_locked(ChannelData{std::vector<std::uint8_t>(data, data + taken), is_stderr}, deliver);
      if (taken < size) state.starved = true;
    }
    if (reader) reader->succeed(std::move(*deliver));
  } else {
    return static_cast<int>(size);
  }
  record.leftover[is_stderr ? 1 : 0] = taken < size;
  return static_cast<int>(taken);
}

void Actor::pull_leftovers(ChannelRecord& record) {
  std::uint8_t buffer[kReadChunk];
  for (int stream = 0; stream < 2; ++stream) {
    while (record.leftover[stream] && !record.done) {
      std::size_t room = 0;
      if (record.relay) {
        room = record.relay->channel_room();
      } else {
        std::lock_guard lock(record.state->mutex);
        if (record.state->close_requested || record.state->final_queued) room = kReadChunk;  // drain, dropped
        else if (record.state->inbound_bytes < kChannelInboundBytes)
          room = kChannelInboundBytes - record.state->inbound_bytes;
        if (room == 0) record.state->starved = true;
      }
      if (room == 0) break;
      std::size_t want = std::min(room, sizeof buffer);
      int n = ssh_channel_read_nonblocking(record.channel, buffer, static_cast<uint32_t>(want), stream);
      if (n <= 0) {
        record.leftover[stream] = false;
        break;
      }
      if (static_cast<std::size_t>(n) < want) record.leftover[stream] = false;
      if (record.relay) {
        record.relay->from_channel(buffer, static_cast<std::size_t>(n));
      } else {
        bool drop;
        {
          std::lock_guard lock(record.state->mutex);
          drop = record.state->close_requested || record.state->final_queued;
        }
        if (!drop) push_event(*record.state, ChannelData{std::vector<std::uint8_t>(buffer, buffer + n), stream == 1});
      }
    }
  }
}

void Actor::service_channels() {
  for (auto& [id, record] : channels_) {
    if (record->done || record->opening) continue;
    if (record->relay) service_relay(*record);
    else service_consumer(*record);
  }
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second->done) {
      remove_channel(*it->second);
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

void Actor::service_consumer(ChannelRecord& record) {
  ChannelState& state = *record.state;
  bool close_now = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resize;
  {
    std::lock_guard lock(state.mutex);
    close_now = state.close_requested;
    resize = std::exchange(state.resize, std::nullopt);
  }
  if (close_now) {
    push_event(state, ChannelClosed{});
    record.done = true;
    return;
  }
  if (resize) ssh_channel_change_pty_size(record.channel, static_cast<int>(resize->first), static_cast<int>(resize->second));

  // Towards the server: at most the peer's window, so libssh never has to wait for it.
  for (;;) {
    bool progress = false;
    std::size_t window = ssh_channel_window_size(record.channel);
    std::vector<std::uint8_t> chunk;
    {
      std::lock_guard lock(state.mutex);
      std::size_t n = std::min({state.outbound_size(), window, kWriteBurst});
      auto first = state.outbound.begin() + static_cast<std::ptrdiff_t>(state.outbound_head);
      chunk.assign(first, first + static_cast<std::ptrdiff_t>(n));
    }
    if (!chunk.empty()) {
      int written = ssh_channel_write(record.channel, chunk.data(), static_cast<uint32_t>(chunk.size()));
      if (written < 0) return;  // the transport check reports it
      std::lock_guard lock(state.mutex);
      state.outbound_head += static_cast<std::size_t>(written);
      if (state.outbound_head == state.outbound.size()) {
        state.outbound.clear();
        state.outbound_head = 0;
      }
      progress = written > 0;
    }
    CompletionPtr<std::monostate> writer;
    {
      std::lock_guard lock(state.mutex);
      if (state.writer && state.outbound_size() < kChannelOutboundBytes) {
        state.outbound.insert(state.outbound.end(), state.parked.begin(), state.parked.end());
        state.parked.clear();
        writer = std::exchange(state.writer, nullptr);
      }
    }
    if (writer) {
      writer->succeed(std::monostate{});
      progress = true;
    }
    if (!progress) break;
  }
  bool send_eof = false;
  {
    std::lock_guard lock(state.mutex);
    send_eof = state.eof_requested && state.outbound_size() == 0 && !state.writer && !record.eof_sent;
  }
  if (send_eof) {
    ssh_channel_send_eof(record.channel);
    record.eof_sent = true;
  }

  // Towards the consumer: leftovers first, then EOF, the exit status and the close, in order.
  pull_leftovers(record);
  if (record.leftover[0] || record.leftover[1]) return;
  if (record.remote_eof && !record.eof_delivered) {
    record.eof_delivered = true;
    push_event(state, ChannelEof{});
  }
  // The exit status waits for the end of the output: sshd may report it while output is still on
  // its way.
  if (record.eof_delivered && record.exit_event && !record.exit_delivered) {
    record.exit_delivered = true;
    push_event(state, *record.exit_event);
  }
  if (record.remote_closed && !record.closed_delivered) {
    record.closed_delivered = true;
    push_event(state, ChannelClosed{});
    record.done = true;
  }
}

namespace {

class ChannelRelayIo final : public RelayIo {
 public:
  explicit ChannelRelayIo(ChannelRecord& record) : record_(record) {}
  std::size_t channel_window() override { return ssh_channel_window_size(record_.channel); }
  std::ptrdiff_t channel_write(const std::uint8_t* data, std::size_t size) override {
    // In a key exchange libssh takes nothing and answers 0.
    int written = ssh_channel_write(record_.channel, data, static_cast<uint32_t>(size));
    return written < 0 ? -1 : written;
  }
  bool channel_send_eof() override { return ssh_channel_send_eof(record_.channel) == SSH_OK; }
  Result socket_read(std::uint8_t* data, std::size_t size) override {
    ssize_t n = ::recv(record_.socket.get(), data, size, 0);
    if (n > 0) return {Result::Status::Ok, static_cast<std::size_t>(n)};
    if (n == 0) return {Result::Status::Eof, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Result::Status::WouldBlock, 0};
    return {Result::Status::Error, 0};
  }
  Result socket_write(const std::uint8_t* data, std::size_t size) override {
    ssize_t n = ::send(record_.socket.get(), data, size, MSG_NOSIGNAL);
    if (n >= 0) return {Result::Status::Ok, static_cast<std::size_t>(n)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Result::Status::WouldBlock, 0};
    return {Result::Status::Error, 0};
  }
  void socket_shutdown_write() override { ::shutdown(record_.socket.get(), SHUT_WR); }

 private:
  ChannelRecord& record_;
};

}  // namespace

void Actor::service_relay(ChannelRecord& record) {
  if (record.handle && record.handle->abort_requested()) {
    record.done = true;
    return;
  }
  pull_leftovers(record);
  if (!record.leftover[0]) {
    if (record.remote_eof) record.relay->channel_eof();
    if (record.remote_closed) record.relay->channel_closed();
  }
  ChannelRelayIo io(record);
  record.relay->pump(io);
  if (record.relay->finished()) {
    record.done = true;
    return;
  }
  update_socket_poll(record);
}

void Actor::update_socket_poll(ChannelRecord& record) {
  short wanted = static_cast<short>((record.relay->wants_socket_read() ? POLLIN : 0) |
                                    (record.relay->wants_socket_write() ? POLLOUT : 0));
  if (wanted == record.polled_events) return;
  if (record.polled_events) ssh_event_remove_fd(event_.get(), record.socket.get());
  record.polled_events = 0;
  if (wanted && ssh_event_add_fd(event_.get(), record.socket.get(), wanted, on_relay_socket, nullptr) == SSH_OK)
    record.polled_events = wanted;
}

void Actor::remove_channel(ChannelRecord& record) {
  if (record.polled_events) ssh_event_remove_fd(event_.get(), record.socket.get());
  record.polled_events = 0;
  record.socket.reset();
  if (record.channel) {
    ssh_remove_channel_callbacks(record.channel, &record.callbacks);
    free_channel(record.channel);
    record.channel = nullptr;
  }
  if (record.handle) std::exchange(record.handle, nullptr)->ended();
  if (record.state) {
    CompletionPtr<std::monostate> writer;
    {
      std::lock_guard lock(record.state->mutex);
      writer = std::exchange(record.state->writer, nullptr);
      record.state->parked.clear();
    }
    if (writer) writer->fail(std::make_exception_ptr(core::Error(kChannelClosedMessage)));
  }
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

}  // namespace detail

// ---- RelayHandle ----

void RelayHandle::abort() {
  aborted_ = true;
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

void RelayHandle::bind(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void RelayHandle::ended() {
  std::function<void()> on_end;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    on_end = std::move(on_end_);
    wake_ = nullptr;
  }
  if (on_end) on_end();
}

// ---- SshConnection ----

using detail::Actor;
using detail::ChannelRecord;
using detail::ChannelState;
using detail::CompletionPtr;

SshConnection::SshConnection(ConnectionOptions options, std::shared_ptr<SshConnection> previous)
    : options_(std::move(options)), previous_(std::move(previous)) {}

std::shared_ptr<SshConnection> SshConnection::start(core::UniqueFd stream, ConnectionOptions options,
                                                    std::shared_ptr<SshConnection> previous) {
  std::shared_ptr<SshConnection> connection(new SshConnection(std::move(options), std::move(previous)));
  connection->actor_ = std::make_shared<Actor>(connection->options_);
  connection->actor_->start(std::move(stream));
  return connection;
}

SshConnection::~SshConnection() {
  if (actor_) actor_->request_shutdown();
}

bool SshConnection::is_open() const { return actor_ && actor_->is_open(); }

std::size_t SshConnection::live_threads() { return g_live_threads.load(); }

asio::awaitable<void> SshConnection::handshake() {
  Actor* actor = actor_.get();
  std::function<std::optional<std::monostate>(ssh_session)> step = [actor](ssh_session s) {
    return actor->step_connect(s);
  };
  co_await run<std::monostate>(std::move(step));
}

void SshConnection::mark_authenticated() {
  Actor* actor = actor_.get();
  actor_->post(detail::Command{[actor] { actor->set_authenticated(); }, {}});
}

namespace {

std::string channel_error(ssh_session s, const char* what) { return std::string(what) + ": " + session_error_text(s); }

void fail(const CompletionPtr<std::shared_ptr<ChannelState>>& done, const std::string& message) {
  done->fail(std::make_exception_ptr(core::Error(message)));
}

// Opening a session channel, one libssh call at a time. A caller that gave up in the middle leaves
// the step to finish the exchange and close what it opened.
struct SessionOpening {
  enum class Stage { Open, Pty, Start };
  Stage stage = Stage::Open;
  std::uint64_t record = 0;
  SessionChannelRequest request;

  // True when finished (the completion is then completed).
  bool step(Actor& actor, ssh_session s, const CompletionPtr<std::shared_ptr<ChannelState>>& done) {
    auto give_up = [&](const std::string& message) {
      actor.drop_channel(record);
      fail(done, message);
      return true;
    };
    if (!record) {
      ssh_channel channel = ssh_channel_new(s);
      if (!channel) {
        fail(done, channel_error(s, "Could not create SSH channel"));
        return true;
      }
      record = actor.begin_consumer_channel(channel).id;
    }
    ChannelRecord* r = actor.find_channel(record);
    if (!r) return give_up(kConnectionClosedMessage);
    ssh_channel channel = r->channel;
    for (;;) {
      int rc = SSH_OK;
      switch (stage) {
        case Stage::Open:
          rc = ssh_channel_open_session(channel);
          break;
        case Stage::Pty:
          rc = ssh_channel_request_pty_size(channel, request.pty->term.c_str(), static_cast<int>(request.pty->cols),
                                            static_cast<int>(request.pty->rows));
          break;
        case Stage::Start:
          if (request.start == SessionChannelRequest::Start::Shell) rc = ssh_channel_request_shell(channel);
          else if (request.start == SessionChannelRequest::Start::Exec)
            rc = ssh_channel_request_exec(channel, request.command.c_str());
          else rc = ssh_channel_request_subsystem(channel, request.command.c_str());
          break;
      }
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        const char* what = stage == Stage::Open  ? "SSH session channel was refused"
                           : stage == Stage::Pty ? "SSH pty request failed"
                                                 : "SSH channel request failed";
        return give_up(channel_error(s, what));
      }
      if (done->done()) return give_up(kConnectionClosedMessage);  // nobody waits any more
      if (stage == Stage::Start) break;
      stage = stage == Stage::Open && request.pty ? Stage::Pty : Stage::Start;
    }
    r->opening = false;
    done->succeed(r->state);
    return true;
  }
};

// Opening a direct-tcpip channel, for a consumer (no socket) or as a relay to `socket`.
struct ForwardOpening {
  std::uint64_t record = 0;
  DirectTcpipTarget target;
  core::UniqueFd socket;
  std::shared_ptr<RelayHandle> handle;

  // True when finished; throws core::Error when the server refused. On success the record is open.
  bool step(Actor& actor, ssh_session s, ChannelRecord*& opened) {
    if (!record) {
      ssh_channel channel = ssh_channel_new(s);
      if (!channel) throw core::Error(channel_error(s, "Could not create SSH channel"));
      record = socket ? actor.begin_relay_channel(channel, std::move(socket), std::move(handle)).id
                      : actor.begin_consumer_channel(channel).id;
    }
    ChannelRecord* r = actor.find_channel(record);
    if (!r) throw core::Error(kConnectionClosedMessage);
    int rc = ssh_channel_open_forward(r->channel, target.host.c_str(), static_cast<int>(target.port),
                                      target.originator.c_str(), target.originator_port);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      std::string message = session_error_text(s);
      actor.drop_channel(record);
      throw core::Error(message);
    }
    opened = r;
    return true;
  }
};

// Runs a direct-tcpip opening as a step; `deliver` hands the open record to the waiting caller.
template <class T>
std::function<bool(ssh_session)> forward_step(Actor* actor, std::shared_ptr<ForwardOpening> opening,
                                              CompletionPtr<T> done, std::function<T(ChannelRecord&)> deliver) {
  return [actor, opening, done, deliver](ssh_session s) {
    ChannelRecord* opened = nullptr;
    try {
      if (!opening->step(*actor, s, opened)) return false;
    } catch (const core::Error& e) {
      done->fail(std::make_exception_ptr(core::Error(e.outermost())));
      return true;
    }
    if (done->done()) {
      actor->drop_channel(opened->id);  // the caller gave up meanwhile
      return true;
    }
    opened->opening = false;
    done->succeed(deliver(*opened));
    return true;
  };
}

}  // namespace

asio::awaitable<std::shared_ptr<SshChannel>> SshConnection::open_session(SessionChannelRequest request) {
  auto opening = std::make_shared<SessionOpening>();
  opening->request = std::move(request);
  std::function<void(CompletionPtr<std::shared_ptr<ChannelState>>)> start =
      [actor = actor_, opening](CompletionPtr<std::shared_ptr<ChannelState>> done) {
        Actor* raw = actor.get();
        detail::submit_step(
            actor, [raw, opening, done](ssh_session s) { return opening->step(*raw, s, done); },
            [done](const std::string& error) { fail(done, error); });
      };
  auto state = co_await detail::await_completion<std::shared_ptr<ChannelState>>(std::move(start));
  co_return std::make_shared<SshChannel>(shared_from_this(), std::move(state));
}

asio::awaitable<std::shared_ptr<SshChannel>> SshConnection::open_direct_tcpip(DirectTcpipTarget target) {
  auto opening = std::make_shared<ForwardOpening>();
  opening->target = std::move(target);
  std::function<void(CompletionPtr<std::shared_ptr<ChannelState>>)> start =
      [actor = actor_, opening](CompletionPtr<std::shared_ptr<ChannelState>> done) {
        std::function<std::shared_ptr<ChannelState>(ChannelRecord&)> deliver = [](ChannelRecord& r) { return r.state; };
        detail::submit_step(actor, forward_step(actor.get(), opening, done, std::move(deliver)),
                            [done](const std::string& error) { fail(done, error); });
      };
  auto state = co_await detail::await_completion<std::shared_ptr<ChannelState>>(std::move(start));
  co_return std::make_shared<SshChannel>(shared_from_this(), std::move(state));
}

asio::awaitable<void> SshConnection::relay_direct_tcpip(DirectTcpipTarget target, core::UniqueFd local,
                                                        std::shared_ptr<RelayHandle> handle) {
  auto opening = std::make_shared<ForwardOpening>();
  opening->target = std::move(target);
  opening->socket = std::move(local);
  opening->handle = std::move(handle);
  std::function<void(CompletionPtr<std::monostate>)> start = [actor = actor_, opening](CompletionPtr<std::monostate> done) {
    std::function<std::monostate(ChannelRecord&)> deliver = [](ChannelRecord&) { return std::monostate{}; };
    detail::submit_step(actor, forward_step(actor.get(), opening, done, std::move(deliver)),
                        [done](const std::string& error) { done->fail(std::make_exception_ptr(core::Error(error))); });
  };
  co_await detail::await_completion<std::monostate>(std::move(start));
}

asio::awaitable<core::UniqueFd> SshConnection::open_tunnel(DirectTcpipTarget target) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
    throw core::os_error(errno, "Could not create the tunnel's socket pair");
  core::UniqueFd ours(fds[0]);
  core::UniqueFd theirs(fds[1]);
  co_await relay_direct_tcpip(std::move(target), std::move(ours));
  co_return theirs;
}

}  // namespace ssh
