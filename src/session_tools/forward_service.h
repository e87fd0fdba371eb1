#pragma once
// The service loop of a local forward or SOCKS5 proxy: it owns the 127.0.0.1 listener, accepts
// connections (at most 16 carried at a time, the seventeenth closed at once), runs one connection
// task for each, and ends on the stop command, on the end of the SSH session or on a fatal accept
// error. On its way out it aborts every connection, waits until all are closed, closes the
// listener, removes its table entry and only then fires the task's closed signal.
//
// Transient accept errors (a connection aborted before it was taken, descriptor or buffer
// exhaustion, network errors) are retried after a short pause instead of ending the listener.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "session/sync.h"
#include "ssh/channel.h"

namespace ssh {
class SshConnection;
class RelayHandle;
}  // namespace ssh

namespace session_tools {
class ToolTask;
}
namespace session_tools {
class ForwardTask;
}

namespace session {

inline constexpr std::size_t kMaxToolConnections = 16;
// How long the SSH server gets to open a destination.
inline constexpr std::chrono::seconds kChannelOpenLimit{8};
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// One accepted connection as the service loop sees it: the task's end, and how to abort it.
class ToolConnection {
 public:
  // Ends the connection: cancels its task and closes its relay, if one runs.
  void abort();
  bool aborted() const;
  // Fired once the task has finished and its relay (if one opened) has ended.
  const Latch& ended() const { return ended_; }

  // ---- for the loop and the connection task ----
  void set_cancel(std::function<void()> cancel);
  // The relay being opened; aborted at once when the connection already was.
  void attach(std::shared_ptr<ssh::RelayHandle> relay);
  // The relay's channel is open: the connection now lasts until the relay ends.
  void relay_opened();
  const Latch& relay_ended() const { return relay_ended_; }
  // The task has finished.
  void task_finished();

 private:
  mutable std::mutex mutex_;
  bool aborted_ = false;
  bool relay_opened_ = false;
  std::shared_ptr<ssh::RelayHandle> relay_;
  std::function<void()> cancel_;
  Latch relay_ended_;
  Latch ended_;
};

// A connection task: the accepted socket, the session's connection and the loop's record of it.
using ConnectionRunner = std::function<asio::awaitable<void>(
    asio::ip::tcp::socket, std::shared_ptr<ssh::SshConnection>, std::shared_ptr<ToolConnection>)>;

struct ServiceLoop {
  asio::ip::tcp::acceptor listener;
  std::shared_ptr<ssh::SshConnection> connection;
  Latch removed;  // the SSH session left the session table
  std::shared_ptr<session_tools::ToolTask> task;
  std::function<void()> remove_entry;
  ConnectionRunner run_connection;
};

// Starts the loop as a detached task on `strand`, the strand the listener was made on; the
// connection tasks run there too.
void launch_service_loop(asio::any_io_executor strand, ServiceLoop loop);

// The connection task of a local forward: one direct-tcpip channel to the forward's destination.
ConnectionRunner forward_runner(std::shared_ptr<session_tools::ForwardTask> task);

// Whether an accept error is passing (retry) rather than the listener's end.
bool is_transient_accept_error(const std::error_code& error);

// Opening a destination for one accepted connection and relaying it on the SSH connection's own
// thread. `preface` goes to the local side before any byte of the destination.
class RelayedConnection {
 public:
  enum class Outcome { Open, TimedOut, Failed };
  struct Result {
    Outcome outcome = Outcome::Failed;
    std::string error;  // Failed: the library's description
  };
  // Opens the direct-tcpip channel within 8 seconds. On Open the relay owns the local side and the
  // caller's socket is closed; otherwise the socket is left to the caller.
  static asio::awaitable<Result> open(asio::ip::tcp::socket& socket, std::shared_ptr<ssh::SshConnection> connection,
                                      ssh::DirectTcpipTarget target, std::vector<std::uint8_t> preface,
                                      std::shared_ptr<ToolConnection> record);
  // Waits until the relay has ended (both directions, an error, or the abort).
  static asio::awaitable<void> wait_ended(const std::shared_ptr<ToolConnection>& record);

  // What a connection that could not be opened leaves: the task's last error, and the bytes the
  // client gets before the close (none for a plain forward).
  struct Refusals {
    std::string timed_out;
    std::string failed_prefix;  // followed by the library's description
    std::vector<std::uint8_t> timed_out_reply;
    std::vector<std::uint8_t> failed_reply;
  };
  // Opens the channel and carries the connection to its end; a refusal is recorded in `task`,
  // answered and closed; an opened channel clears the task's last error.
  static asio::awaitable<void> carry(asio::ip::tcp::socket& socket, std::shared_ptr<ssh::SshConnection> connection,
                                     ssh::DirectTcpipTarget target, std::vector<std::uint8_t> preface,
                                     std::shared_ptr<ToolConnection> record, session_tools::ToolTask& task, Refusals refusals);
};

// Closes a local connection so that its peer sees the end at once, even while another descriptor
// of the same socket is still open somewhere.
void close_local(asio::ip::tcp::socket& socket);

}  // namespace session
