#pragma once
// Channels of an SSH connection, as the terminal, tmux, forwards, SFTP and metrics use them.
//
// A channel is read by one coroutine at a time: read() returns the next ChannelEvent: data (stdout
// and stderr, in the order the server sent it), then EOF (also when the server closed without
// one), then the exit status or signal if the server sent one, and finally ChannelClosed (the
// server closed the channel, or close() was called) or ChannelTransportGone (the whole connection
// ended; its TransportDisconnect record was written before this event was queued). Nothing comes
// after a final event: every later read() returns it again.
//
// A read or write that has to wait completes on the waiting coroutine's own executor (its strand);
// the connection's I/O thread never runs consumer code.
//
// Flow control: the connection holds at most kChannelInboundBytes of unread data, in at most
// kChannelInboundMessages events, per channel; past that it stops taking data from libssh, so the channel's window stays closed and the server waits.
// write() completes once the bytes are queued for sending; it waits while kChannelOutboundBytes are
// already queued. A read or write that is cancelled (for example by the losing side of `||`) takes
// or queues nothing: no data is lost.
//
// Holding a channel keeps its connection alive. Dropping the last reference closes the channel
// (only this channel; the connection and its other channels go on).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

namespace ssh {

class SshConnection;

inline constexpr std::size_t kChannelInboundBytes = 256 * 1024;
// Unread events per channel: a server that sends many small pieces that cannot be merged (stdout
// and stderr by turns) is held back by this count before the byte bound is reached.
inline constexpr std::size_t kChannelInboundMessages = 100;
inline constexpr std::size_t kChannelOutboundBytes = 256 * 1024;
inline constexpr const char* kChannelClosedMessage = "SSH channel is closed";

struct PtyRequest {
  std::string term = "xterm-256color";
  std::uint32_t cols = 80;
  std::uint32_t rows = 24;
};

// What a session channel runs. None opens the bare channel: its requests then go one at a time
// through SshChannel::request, each answer arriving among the channel's events.
struct SessionChannelRequest {
  enum class Start { Shell, Exec, Subsystem, None };
  Start start = Start::Shell;
  std::string command;            // Exec: the command line; Subsystem: its name, e.g. "sftp"
  std::optional<PtyRequest> pty;  // requested before the start request
  // Receive window kept open for the channel; 0: the connection's own (2 MiB). Bulk transfers that
  // keep more than that in flight ask for more.
  std::uint32_t receive_window = 0;
};

// A direct-tcpip channel: the server connects to host:port on our behalf.
struct DirectTcpipTarget {
  std::string host;
  std::uint32_t port = 0;
  std::string originator = "127.0.0.1";
  std::uint16_t originator_port = 0;
};

struct ChannelData {
  std::vector<std::uint8_t> bytes;
  bool is_stderr = false;
};
struct ChannelEof {};
struct ChannelExitStatus {
  int status = 0;
};
struct ChannelExitSignal {
  std::string signal;  // without "SIG", e.g. "TERM"
  bool core_dumped = false;
  std::string message;
};
struct ChannelClosed {};
struct ChannelTransportGone {};
// The answer to a request made with SshChannel::request, among the channel's events: output the
// server sent before answering comes before it (output sent right after the answer, read in the
// same turn, may come before it too; the order of the output itself always holds).
struct ChannelSuccess {};
struct ChannelFailure {
  std::string error;  // empty: the server refused; otherwise why the request could not be sent
};
using ChannelEvent = std::variant<ChannelData, ChannelEof, ChannelExitStatus, ChannelExitSignal, ChannelClosed,
                                  ChannelTransportGone, ChannelSuccess, ChannelFailure>;

// A request on an open session channel, sent with want-reply set.
struct ChannelRequest {
  enum class Kind { Pty, Shell, Exec };
  Kind kind = Kind::Shell;
  PtyRequest pty;       // Pty
  std::string command;  // Exec
};

inline bool is_final_event(const ChannelEvent& event) {
  return std::holds_alternative<ChannelClosed>(event) || std::holds_alternative<ChannelTransportGone>(event);
}

namespace detail {
struct ChannelState;
}

class SshChannel {
 public:
  SshChannel(std::shared_ptr<SshConnection> connection, std::shared_ptr<detail::ChannelState> state);
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;
  ~SshChannel();

  // The next event (see above). One reader at a time.
  asio::awaitable<ChannelEvent> read();
  // The next event when one is queued already, without waiting; none otherwise (read() then waits).
  std::optional<ChannelEvent> read_ready();

  // Queues bytes for the channel's stdin. Fails with "SSH channel is closed" once the channel has
  // ended, was closed, or EOF was sent.
  asio::awaitable<void> write(std::span<const std::uint8_t> bytes);

  // As write, without waiting and from any thread: false (nothing queued) when write would wait
  // for room or fail.
  bool write_now(std::span<const std::uint8_t> bytes);

  // Hands data the server sends straight to `take` on the connection's I/O thread, instead of
  // queuing it as an event, while a read() waits with nothing queued: for a consumer that handles
  // each event before it reads the next, such data cannot overtake data read before. `take` returns false to have the data queued as usual. It runs under the
  // channel's lock: it must not wait or call back into the channel. None stops it; once this
  // returns, `take` is not running and will not run again.
  void set_direct_data(std::function<bool(std::span<const std::uint8_t>)> take);

  // While data keeps coming, completes a waiting read() at most once per `hold` (or once
  // 64 KiB are queued), with what came meanwhile merged: for a reader that passes output on in
  // batches anyway, fewer wake-ups. Data after a quiet spell of `hold` completes it at once, and
  // the channel's end or a request's answer never waits. Zero (the default) waits for nothing.
  void set_read_hold(std::chrono::steady_clock::duration hold);

  // Sends a request with want-reply set; its answer is a later ChannelSuccess or ChannelFailure
  // event. Requests go out one at a time, each once the one before it has its answer. Fails with
  // "SSH channel is closed" once the channel has ended or was closed.
  void request(ChannelRequest request);

  // Sends EOF after every byte queued before it. Later writes fail.
  void send_eof();
  // Tells the server the terminal's new size (pty channels).
  void window_change(std::uint32_t cols, std::uint32_t rows);
  // Closes the channel now; unsent bytes are dropped and a waiting read() gets ChannelClosed.
  void close();

  // False once a final event is queued or close() was called.
  bool is_open() const;
  const std::shared_ptr<SshConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<SshConnection> connection_;
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace ssh
