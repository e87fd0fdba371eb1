#pragma once
// tmux on the server behind a live SSH terminal: listing its sessions over an exec channel of the
// same connection, and attaching to one as a terminal session of its own (no second login).
//
// Remote command lines are fixed texts; the only variable part, a session number, is formatted
// from the parsed unsigned integer, so no text of the caller ever reaches the remote shell.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/channel.h"
#include "models/sessions.h"
#include "session/ssh_client.h"

namespace session {
class SessionManager;
}

namespace ssh {
class SshChannel;
}

namespace session {

// Each output stream of the list command is collected up to this many bytes.
inline constexpr std::size_t kTmuxListOutputLimit = 65536;
inline constexpr std::size_t kTmuxNameLimit = 512;
// One deadline for opening the list channel and collecting its output.
inline constexpr std::chrono::seconds kTmuxListLimit{8};

// The separator between id and name is the TAB byte itself.
inline constexpr std::string_view kTmuxListCommand =
    "env LC_ALL=C tmux -u list-sessions -F '#{session_id}\t#{session_name}'";

inline constexpr const char* kTmuxSessionClosed = "The selected SSH session has closed";
inline constexpr const char* kInvalidTmuxId = "Invalid tmux session ID";
inline constexpr const char* kTmuxCouldNotList = "The remote host could not list tmux sessions";
inline constexpr const char* kTmuxListTooLong = "tmux list output exceeded its limit";
inline constexpr const char* kTmuxListRefused = "The SSH server did not allow the tmux list command";

// The number of a tmux session id ("$" and 1 to 10 decimal digits, at most 4,294,967,295).
struct TmuxSessionId {
  std::uint32_t value = 0;
  static std::optional<TmuxSessionId> parse(std::string_view text);
};

// "exec tmux attach-session -t '$n'", n in decimal without leading zeros.
std::string tmux_attach_command(TmuxSessionId id);

// One line of the list output: a session, or none when the line is skipped (no TAB, a bad id, an
// empty, blank, over-long or control-character name, or an id text already seen).
std::optional<models::TmuxSession> parse_session_line(std::string_view line, std::set<std::string>& seen_ids);
// Every line of the output, in order ("\n" or "\r\n"; a last line without one counts).
std::vector<models::TmuxSession> parse_sessions(std::string_view output);

// What the list command's exit status and output mean: the sessions, an empty list when no tmux
// server runs, or the failure.
std::vector<models::TmuxSession> list_result(std::optional<std::uint32_t> exit_status,
                                             const std::vector<std::uint8_t>& standard_output,
                                             const std::vector<std::uint8_t>& standard_error);

// Reads the list command's channel to its end and hands the outcome to list_result.
asio::awaitable<std::vector<models::TmuxSession>> collect_sessions(std::shared_ptr<ssh::SshChannel> channel);

// The commands' bodies. Failures after the first checks are chains (the command joins them).
asio::awaitable<std::vector<models::TmuxSession>> list_tmux_sessions(session::SessionManager& sessions,
                                                                     std::string session_id);
asio::awaitable<std::string> attach_tmux_session(session::SessionManager& sessions, std::string source_session_id,
                                                 std::string tmux_id, std::uint32_t cols, std::uint32_t rows,
                                                 bridge::Channel channel, TerminalLimits limits = {});

}  // namespace session
