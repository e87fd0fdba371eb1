#pragma once
// One SSH connection (one hop of a route): an actor that owns a non-blocking libssh session and all
// of its channels on one I/O thread of its own.
//
// The thread loops on ssh_event_dopoll over the session's socket, an eventfd that other threads
// ring when they queue work, and the local sockets of its relays. Work reaches it only as queued
// steps; results and channel events go back to the waiting coroutine's executor (its strand), so
// libssh is only ever touched from that one thread.
//
// Lifetime: the connection lives while anybody holds its shared_ptr (the terminal, an SFTP
// session, forwards, a proxy, metrics; every SshChannel holds one too). When the last reference
// goes, the thread closes the channels, sends SSH_MSG_DISCONNECT, frees the session and exits on
// its own; nobody waits for it. A hop of a jump route also holds the hop below it, so earlier hops
// stay connected as long as the hops built on them.
//
// Transport loss: the thread first writes the connection's TransportDisconnect record (when it has
// a slot; the first record of a route wins) and only then tells every channel that the transport
// is gone, so whoever sees ChannelTransportGone finds the record written.
//
// Keepalive: once authenticated, the thread sends keepalive@openssh.com every interval and counts
// expiries with no incoming packet (libssh's packet counter); the expiry that finds
// kMaxUnansweredKeepalives unanswered ends the connection with a keepalive time-out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "core/error.h"
#include "ssh/channel.h"
#include "ssh/completion.h"
#include "ssh/tuning.h"
#include "core/unique_fd.h"

namespace ssh {

struct DisconnectSlot;

namespace detail {
class Actor;
// Queues a step for the I/O thread. The thread calls it with the session after every wake-up until
// it returns true. When the connection has ended, `ended` runs instead (on the caller's thread or
// the I/O thread) with libssh's last error text.
void submit_step(const std::shared_ptr<Actor>& actor, std::function<bool(ssh_session)> step,
                 std::function<void(const std::string&)> ended);
}  // namespace detail

// Rekeying: after 1 GiB in either direction or an hour.
inline constexpr std::uint64_t kRekeyBytes = 1024ull * 1024 * 1024;
inline constexpr std::uint32_t kRekeySeconds = 3600;
inline constexpr const char* kConnectionClosedMessage = "SSH connection is closed";

// The owner's hold on a relay started by relay_direct_tcpip: it can end the relay early from any
// thread and learns (on the connection's thread) when the relay has ended, whatever the reason:
// both directions done, a failure, the abort, or the end of the transport. By then the channel and
// the local socket are closed.
class RelayHandle {
 public:
  explicit RelayHandle(std::function<void()> on_end = {}, std::vector<std::uint8_t> preface = {})
      : on_end_(std::move(on_end)), preface_(std::move(preface)) {}
  RelayHandle(const RelayHandle&) = delete;
  RelayHandle& operator=(const RelayHandle&) = delete;

  // Closes the channel and the socket as soon as the connection's thread gets to it.
  void abort();
  bool abort_requested() const { return aborted_.load(); }

  // ---- for the connection ----
  // Bytes the local socket gets before anything from the channel (a protocol's "connected" reply,
  // which must not race the destination's first bytes).
  const std::vector<std::uint8_t>& preface() const { return preface_; }
  void bind(std::function<void()> wake);
  void ended();

 private:
  std::mutex mutex_;
  std::function<void()> wake_;
  std::function<void()> on_end_;
  std::vector<std::uint8_t> preface_;
  std::atomic<bool> aborted_{false};
  bool ended_ = false;
};

struct ConnectionOptions {
  // The hop's endpoint without brackets: libssh looks the host key up in known_hosts under it.
  std::string host;
  std::uint16_t port = 22;
  // Put into libssh's session when it accepts it; authentication always passes the user itself.
  std::string username;
  std::uint64_t hop = 1;
  std::uint64_t total = 1;
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(15)};
  unsigned max_unanswered_keepalives = 4;
  // The user's known_hosts file, or "/dev/null" when it must not be read (libssh orders the
  // host-key preference by it).
  std::string known_hosts_file = "/dev/null";
  // The host-key algorithm preference; libssh's default when absent.
  std::optional<std::string> host_key_algorithms;
  // Bytes after which the session rekeys (tests use small amounts to exercise rekeying).
  std::uint64_t rekey_bytes = kRekeyBytes;
  // Where the end of the transport is recorded; none: nothing is recorded.
  std::shared_ptr<DisconnectSlot> disconnect;
  // Tests: how window top-ups, relays and held reads behave. Its interval and rekey amount are
  // not read here: the route connect has already put them into the fields above.
  SshTuning tuning;
};

class SshConnection : public std::enable_shared_from_this<SshConnection> {
 public:
  // Takes a connected stream socket (TCP, or the local end of a tunnel) and starts the I/O thread.
  // Nothing is sent before handshake(). `previous` is kept alive as long as this connection.
  static std::shared_ptr<SshConnection> start(core::UniqueFd stream, ConnectionOptions options,
                                              std::shared_ptr<SshConnection> previous = nullptr);
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  ~SshConnection();

  const ConnectionOptions& options() const { return options_; }
  std::uint64_t hop() const { return options_.hop; }
  std::uint64_t total() const { return options_.total; }
  const std::shared_ptr<DisconnectSlot>& disconnect_slot() const { return options_.disconnect; }
  const std::shared_ptr<SshConnection>& previous() const { return previous_; }

  // True while the transport is up and the I/O thread takes requests.
  bool is_open() const;

  // ---- set-up, used by the route connect ----

  // Runs the key exchange. Fails with libssh's error text.
  asio::awaitable<void> handshake();

  // Runs `step` on the I/O thread with the session after every wake-up until it gives a value.
  // Exceptions travel back. Cancelling the caller abandons the result (the step may still run).
  // Bind the step to a named variable before co_await (see detail::await_completion).
  // When the transport ends before the step finished, the failure is libssh's last error, under
  // `ended_context` when one is given.
  template <class T>
  asio::awaitable<T> run(std::function<std::optional<T>(ssh_session)> step, std::string ended_context = {});

  // Authentication succeeded: channels may now be opened, and keepalives start.
  void mark_authenticated();

  // ---- channels (after authentication) ----

  // Opens a session channel: optionally a pty, then a shell, a command or a subsystem.
  asio::awaitable<std::shared_ptr<SshChannel>> open_session(SessionChannelRequest request);
  // Opens a direct-tcpip channel to be read and written through SshChannel.
  asio::awaitable<std::shared_ptr<SshChannel>> open_direct_tcpip(DirectTcpipTarget target);
  // Opens a direct-tcpip channel and relays it to `local` (a connected stream socket) on the I/O
  // thread until both directions end; the socket is closed then. Completes when the channel is open.
  // A handle, when given, can end the relay early and is told when it has ended.
  asio::awaitable<void> relay_direct_tcpip(DirectTcpipTarget target, core::UniqueFd local,
                                           std::shared_ptr<RelayHandle> handle = nullptr);
  // A stream socket whose other end is relayed to a new direct-tcpip channel: the byte stream to
  // host:port through this hop (what the next hop of a route connects over).
  asio::awaitable<core::UniqueFd> open_tunnel(DirectTcpipTarget target);

  // Threads of connections that have not finished yet, in the whole process (tests, benchmarks).
  static std::size_t live_threads();

 private:
  SshConnection(ConnectionOptions options, std::shared_ptr<SshConnection> previous);

  ConnectionOptions options_;
  std::shared_ptr<SshConnection> previous_;
  std::shared_ptr<detail::Actor> actor_;
};

template <class T>
asio::awaitable<T> SshConnection::run(std::function<std::optional<T>(ssh_session)> step, std::string ended_context) {
  std::function<void(detail::CompletionPtr<T>)> start = [actor = actor_, step = std::move(step),
                                                         ended_context](detail::CompletionPtr<T> done) {
    detail::submit_step(
        actor,
        [done, step](ssh_session session) {
          if (done->done()) return true;  // the caller gave up
          try {
            auto value = step(session);
            if (!value) return false;
            done->succeed(std::move(*value));
          } catch (...) {
            done->fail(std::current_exception());
          }
          return true;
        },
        [done, ended_context](const std::string& error) {
          core::Error failure(error);
          if (!ended_context.empty()) failure.context(ended_context);
          done->fail(std::make_exception_ptr(std::move(failure)));
        });
  };
  return detail::await_completion<T>(std::move(start));
}

}  // namespace ssh
