/*
 * Lists and attaches tmux sessions over an SSH connection already leased from the session manager.
 * Listing runs a fixed command through run_exec_command; collect_sessions gathers standard output
 * and standard error until the channel's final event, and list_result turns the exit status and
 * output into sessions or an error: status 0 parses the lines, status 1 with a no-server message
 * gives an empty list, and 127 means tmux is missing. Attaching parses the id to a number first,
 * opens a terminal channel on the same connection, asks it to run the attach command, and
 * registers the result as a new session.
 */
#include "session/tmux.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "session/exec_channel.h"
#include "session/manager.h"
#include "session/output.h"
#include "session/ssh_client.h"
#include "ssh/channel.h"
#include "ssh/connection.h"

namespace session {

namespace {

// Texts tmux writes to standard error when no server runs; no_tmux_server matches lines against
// them.
constexpr std::string_view kNoServer = "no server running on ";
constexpr std::string_view kErrorConnecting = "error connecting to ";
constexpr std::string_view kNoSuchFile = "(No such file or directory)";

// Splits at LF, dropping a CR before it; a last line without LF counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Example: "a\r\nb" gives "a" and "b"; "a\n" gives only "a", since the loop stops once start
  // reaches the end; empty text gives no lines at all.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Where the first invalid UTF-8 sequence starts, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = core::utf8_decode(text, i, &cp);
    // A zero length means no valid sequence starts at i, so i is the byte offset reported.
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

// C0 controls, DEL and the C1 range 0x80 to 0x9f.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool no_tmux_server(std::string_view line) {
  if (line.starts_with(kNoServer)) return true;
  // The length check keeps a line too short to hold both texts from matching through an
  // overlapping prefix and suffix.
  return line.size() >= kErrorConnecting.size() + kNoSuchFile.size() && line.starts_with(kErrorConnecting) &&
         line.ends_with(kNoSuchFile);
}

core::Error time_out(const char* what) { return core::Error(kDeadlineElapsed).context(what); }

}  // namespace

std::optional<TmuxSessionId> TmuxSessionId::parse(std::string_view text) {
  if (!text.starts_with('$')) return std::nullopt;
  auto digits = text.substr(1);
  // Ten digits reach at most 9,999,999,999, which fits in 64 bits without overflow; the 32-bit
  // bound is checked after the loop, so "$4294967296" is rejected.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return TmuxSessionId{static_cast<std::uint32_t>(value)};
}

std::string tmux_attach_command(TmuxSessionId id) {
  // The number is formatted anew, so "$007" parses to 7 and is sent as '$7'.
  return "exec tmux attach-session -t '$" + std::to_string(id.value) + "'";
}

std::optional<models::TmuxSession> parse_session_line(std::string_view line, std::set<std::string>& seen_ids) {
  auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  auto id = line.substr(0, tab);
  if (!TmuxSessionId::parse(id)) return std::nullopt;
  auto name = line.substr(tab + 1);
  // The limit counts bytes; trim rejects a name of only whitespace.
  if (name.size() > kTmuxNameLimit || core::trim(name).empty()) return std::nullopt;
  char32_t cp = 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = core::utf8_decode(name, i, &cp);
    if (n == 0) return std::nullopt;  // not reached: the output was checked as a whole
    if (is_control(cp)) return std::nullopt;
    i += n;
  }
  // The first line with a given id text wins; later ones are skipped. Texts are compared, not
  // numbers, so "$07" and "$7" are both kept.
  if (!seen_ids.insert(std::string(id)).second) return std::nullopt;
  return models::TmuxSession{std::string(id), std::string(name)};
}

std::vector<models::TmuxSession> parse_sessions(std::string_view output) {
  std::vector<models::TmuxSession> sessions;
  std::set<std::string> seen;
  for (auto line : split_lines(output))
    if (auto session = parse_session_line(line, seen)) sessions.push_back(std::move(*session));
  return sessions;
}

std::vector<models::TmuxSession> list_result(std::optional<std::uint32_t> exit_status,
                                             const std::vector<std::uint8_t>& standard_output,
                                             const std::vector<std::uint8_t>& standard_error) {
  // A channel that ended without reporting an exit status counts as a failed listing.
  if (!exit_status) throw core::Error(kTmuxCouldNotList);
  switch (*exit_status) {
    case 0: {
      std::string_view text(reinterpret_cast<const char*>(standard_output.data()), standard_output.size());
      // The whole output must be valid UTF-8; otherwise the error names the first bad byte's
      // offset.
      if (auto at = invalid_utf8_at(text))
        throw core::Error("invalid utf-8 sequence at byte " + std::to_string(*at))
            .context("Invalid tmux session list output");
      return parse_sessions(text);
    }
    case 1: {
      // Standard error is made valid UTF-8 before its lines are matched against the no-server
      // texts.
      std::string text = core::to_valid_utf8(
          std::string_view(reinterpret_cast<const char*>(standard_error.data()), standard_error.size()));
      for (auto line : split_lines(text))
        if (no_tmux_server(line)) return {};
      throw core::Error(kTmuxCouldNotList);
    }
    // 127 is the shell's status for a command it cannot find.
    case 127:
      throw core::Error(kTmuxUnavailable);
    default:
      throw core::Error(kTmuxCouldNotList);
  }
}

asio::awaitable<std::vector<models::TmuxSession>> collect_sessions(std::shared_ptr<ssh::SshChannel> channel) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> err;
  std::optional<std::uint32_t> status;
  for (;;) {
    auto event = co_await channel->read();
    if (auto* data = std::get_if<ssh::ChannelData>(&event)) {
      auto& buffer = data->is_stderr ? err : out;
      // The limit holds per stream and is checked before appending: with 65,000 bytes held, a
      // 600-byte chunk throws and nothing is added.
      if (buffer.size() + data->bytes.size() > kTmuxListOutputLimit) throw core::Error(kTmuxListTooLong);
      buffer.insert(buffer.end(), data->bytes.begin(), data->bytes.end());
    } else if (auto* exit = std::get_if<ssh::ChannelExitStatus>(&event)) {
      // A later exit status replaces an earlier one.
      status = static_cast<std::uint32_t>(exit->status);
    } else if (ssh::is_final_event(event)) {
      break;
    }
  }
  co_return list_result(status, out, err);
}

asio::awaitable<std::vector<models::TmuxSession>> list_tmux_sessions(session::SessionManager& sessions,
                                                                     std::string session_id) {
  // No lease, or a lease whose connection is gone, both mean the source session has closed.
  auto lease = sessions.lease_ssh_session(session_id);
  if (!lease) throw core::Error(kTmuxSessionClosed);
  auto connection = ssh_connection(lease->ssh);
  if (!connection) throw core::Error(kTmuxSessionClosed);
  ExecRun run{std::string(kTmuxListCommand),
              kTmuxListRefused,
              "Unable to request tmux sessions",
              kTmuxSessionClosed,
              time_out("Opening the tmux list channel timed out"),
              time_out("Listing tmux sessions timed out")};
  std::function<asio::awaitable<std::vector<models::TmuxSession>>(std::shared_ptr<ssh::SshChannel>)> collect =
      collect_sessions;
  // The run gets the lease's closed signal and the 8-second limit covering both opening the
  // channel and collecting its output.
  auto listing = run_exec_command(std::move(connection), std::move(run), lease->closed, kTmuxListLimit,
                                  std::move(collect));
  co_return co_await std::move(listing);
}

asio::awaitable<std::string> attach_tmux_session(session::SessionManager& sessions, std::string source_session_id,
                                                 std::string tmux_id, std::uint32_t cols, std::uint32_t rows,
                                                 bridge::Channel channel, TerminalLimits limits) {
  auto id = TmuxSessionId::parse(tmux_id);
  if (!id) throw core::Error(kInvalidTmuxId);
  auto lease = sessions.lease_ssh_session(source_session_id);
  // Attaching also refuses a lease whose closed signal has already fired.
  if (!lease || lease->closed.fired()) throw core::Error(kTmuxSessionClosed);
  auto connection = ssh_connection(lease->ssh);
  if (!connection) throw core::Error(kTmuxSessionClosed);

  SessionOutput output(std::move(channel));
  output.status("connecting", "Opening tmux on " + lease->ssh.username + "@" + lease->ssh.host);
  auto opening = open_terminal_channel(*connection, TerminalOpener::TmuxAttach, "", limits.channel);
  auto terminal = co_await std::move(opening);
  // The only remote command text is the one built from the parsed number.
  TerminalRequest request{cols, rows, tmux_attach_command(*id)};
  auto starting = request_terminal(terminal, output, std::move(request), limits);
  co_await std::move(starting);
  auto executor = co_await asio::this_coro::executor;
  // The new session shares the source's connection and its record of transport loss.
  auto parts = start_remote_terminal(executor, std::move(terminal), std::move(output), lease->ssh, true);
  // The caller gets the id the manager assigns to the new session.
  co_return sessions.register_session(std::move(parts));
}

}  // namespace session
