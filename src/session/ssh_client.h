#pragma once
// SSH terminals: connecting a terminal session (route, terminal channel, registration) and the
// session's input/output task, which carries server output to the session's SessionOutput and the
// interface's keystrokes and size changes to the server, and ends with exactly one "closed" or
// "error" status saying why.
//
// The task runs on a strand of the async runtime. Its input writer is a second coroutine on the
// same strand, so reading and writing the channel never run in parallel for one session, yet a
// writer waiting for the server's window does not hold up the output.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "bridge/channel.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "session/mod.h"
#include "ssh/connection.h"
#include "ssh/route_connect.h"
#include "models/connect_config.h"

namespace storage {
class HostStore;
}
namespace session {
class SessionManager;
}

namespace session {

class AuthPromptContext;
class SessionOutput;

// ---- limits ----------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kTerminalChannelLimit{10};
inline constexpr std::chrono::seconds kTerminalStartLimit{20};
inline constexpr std::chrono::seconds kChannelAckLimit{10};

// The limits of opening and starting a terminal: the channel's opening; the whole start (terminal
// request, shell or command request and both acknowledgements); each acknowledgement.
struct TerminalLimits {
  std::chrono::steady_clock::duration channel = kTerminalChannelLimit;
  std::chrono::steady_clock::duration start = kTerminalStartLimit;
  std::chrono::steady_clock::duration acknowledgement = kChannelAckLimit;
};
// After the server's end of file the channel gets this long to finish.
inline constexpr std::chrono::seconds kEofGrace{2};
inline constexpr const char* kTerminalType = "xterm-256color";

// ---- messages --------------------------------------------------------------------------------

inline constexpr const char* kNeedHostOrQuickConfig = "Either hostId or quickConfig must be provided";
inline constexpr const char* kTransientPrefix = "SSH_TRANSIENT_CONNECT:";
inline constexpr const char* kOpeningTerminalChannel = "Opening terminal channel";
inline constexpr const char* kTerminalStartTimedOut = "Timed out starting the remote terminal";
inline constexpr const char* kTmuxChannelTimedOut = "Timed out opening the tmux terminal channel";
inline constexpr const char* kTmuxChannelFailed = "Failed to open the tmux terminal channel";
// The names of the terminal's requests in their acknowledgement texts.
inline constexpr const char* kPtyRequestName = "PTY";
inline constexpr const char* kShellRequestName = "shell";
inline constexpr const char* kTmuxAttachRequestName = "tmux attach";
// The text of a time-out error itself.
inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";
inline constexpr const char* kSessionClosedByUser = "SSH session closed";
inline constexpr const char* kRemoteChannelClosed = "The remote SSH channel closed";
inline constexpr const char* kDetachedFromTmux = "Detached from tmux";
inline constexpr const char* kTmuxUnavailable = "TMUX_UNAVAILABLE: tmux is unavailable on the remote host";

// ---- the connection handle -------------------------------------------------------------------

// The session table's handle of an SSH connection: holding it keeps the connection alive.
class SshConnectionRef final : public SshConnectionHandle {
 public:
  explicit SshConnectionRef(std::shared_ptr<ssh::SshConnection> connection) : connection_(std::move(connection)) {}
  bool is_open() const override { return connection_ && connection_->is_open(); }
  const std::shared_ptr<ssh::SshConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<ssh::SshConnection> connection_;
};

// The SSH connection behind a session's handle; null when the handle is not an SshConnectionRef.
std::shared_ptr<ssh::SshConnection> ssh_connection(const SshSession& session);

// ---- the terminal ----------------------------------------------------------------------------

// What the terminal channel runs: a login shell, or (tmux attach) one command.
struct TerminalRequest {
  std::uint32_t cols = 80;
  std::uint32_t rows = 24;
  std::optional<std::string> command;
};

// How a failed terminal open reads, by who asked for it.
enum class TerminalOpener { Connect, TmuxAttach };

// Opens a bare session channel within `limit`. Failures:
//   connect: "{location}: Opening terminal channel failed: {cause}", or "... timed out";
//   tmux attach: "Failed to open the tmux terminal channel" over the cause, or "Timed out opening
//   the tmux terminal channel" over "deadline has elapsed".
asio::awaitable<std::shared_ptr<ssh::SshChannel>> open_terminal_channel(
    ssh::SshConnection& connection, TerminalOpener opener, std::string location,
    std::chrono::steady_clock::duration limit = kTerminalChannelLimit);

// The failure of the channel's opening (libssh's message) as the terminal reports it (pure).
core::Error terminal_channel_failure(const std::string& library_message, TerminalOpener opener,
                                     const std::string& location);

// Starts the terminal on an open channel: the pseudo-terminal request ("xterm-256color",
// max(cols, 1) by max(rows, 1)) and then the shell or the command, each acknowledged by the server
// (wait_for_channel_ack), all within limits.start. Output the server sends before an
// acknowledgement goes to `output`. Failures: "Failed to request PTY", "Failed to start remote
// shell", "Failed to request tmux attach" (over the cause), the acknowledgement texts, or "Timed
// out starting the remote terminal" over "deadline has elapsed"; the channel is closed then.
asio::awaitable<void> request_terminal(std::shared_ptr<ssh::SshChannel> channel, SessionOutput& output,
                                       TerminalRequest request, TerminalLimits limits = {});

// Reads the channel until the server answers the request named `name` (PTY, shell, tmux attach),
// within `limit`, pushing data that comes first to `output`. Fails with "Remote server rejected {}
// request", "Channel closed during {}", "Channel ended before {} acknowledgement", or "Timed out
// waiting for {} acknowledgement" over "deadline has elapsed".
asio::awaitable<void> wait_for_channel_ack(ssh::SshChannel& channel, SessionOutput& output, std::string name,
                                           std::chrono::steady_clock::duration limit = kChannelAckLimit);

// Sends "connected" ("{user}@{host}"), makes the control queue and the stop signal and starts the
// session's input/output task on `executor`. A command makes it a tmux terminal (its end statuses
// speak of tmux, and a lost transport is not offered as retryable).
SessionParts start_remote_terminal(asio::any_io_executor executor, std::shared_ptr<ssh::SshChannel> channel,
                                   SessionOutput output, SshSession ssh, bool tmux);

// ---- end of a terminal (pure) ----------------------------------------------------------------

enum class TerminalEndReason { StopRequested, ChannelClosed, ChannelGone, InputFailed };

struct TerminalEndFacts {
  bool stop_signalled = false;  // the stop was sent or its sender dropped
  TerminalEndReason reason = TerminalEndReason::ChannelClosed;
  std::optional<std::string> error_message;
  std::optional<std::string> closed_message;
  std::optional<std::string> input_error;  // the writer's chain, joined by ": "
  bool eof_received = false;
  bool tmux = false;
  ssh::TransportDisconnect disconnect;  // what the connection recorded (read only when needed)
};

struct TerminalEndStatus {
  std::string state;  // "closed" or "error"
  std::string message;
  std::optional<bool> retryable;  // true or absent, never false
};

TerminalEndStatus terminal_end_status(const TerminalEndFacts& facts);

// "KILL" for the known signal names, else Custom("NAME") with the name escaped as a debugging text.
std::string exit_signal_text(std::string_view signal);
// What an exit status or signal of the remote program makes of the end: the closed or error text.
struct ExitOutcome {
  std::optional<std::string> closed_message;
  std::optional<std::string> error_message;
};
ExitOutcome exit_status_outcome(std::uint32_t status, bool tmux);
ExitOutcome exit_signal_outcome(std::string_view signal, bool tmux);

// ---- connect ---------------------------------------------------------------------------------

struct SshConnectParams {
  models::ResolvedConnectConfig config;
  std::optional<std::string> host_id;
  std::uint32_t cols = 80;
  std::uint32_t rows = 24;
  bridge::Channel channel;
  std::shared_ptr<AuthPromptContext> prompts;
  std::optional<core::Uuid> attempt;
  ssh::RouteOptions route_options;
  TerminalLimits terminal_limits;
};

// Reports "connecting" and every route stage on the channel, connects the route, opens the terminal
// and starts its task; the session is not registered yet. Dropping the result ends the session.
// Honours cancellation at every wait.
asio::awaitable<std::optional<SessionParts>> open_ssh_terminal(SshConnectParams params, std::shared_ptr<storage::HostStore> store);

// The whole connect: open_ssh_terminal (inside the window's attempt when an attempt id is given),
// then the registration. Returns the new session id.
asio::awaitable<std::string> create_ssh_session(session::SessionManager& sessions, std::shared_ptr<storage::HostStore> store,
                                                SshConnectParams params);

// The rejection text of a failed connect: "SSH_TRANSIENT_CONNECT:" before the outermost message of
// a transient network failure, the outermost message otherwise.
std::string connect_failure_text(const std::exception& error);

}  // namespace session
