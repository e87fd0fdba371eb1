#include "session/ssh_client.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/text.h"
#include "core/secure.h"
#include "models/sessions.h"
#include "session/auth_prompts.h"
#include "session/local_pty.h"
#include "session/manager.h"
#include "session/output.h"
#include "ssh/completion.h"
#include "ssh/disconnect.h"
#include "ssh/route_step.h"
#include "ssh/timeout.h"

namespace session {

namespace {

using Clock = std::chrono::steady_clock;

// How often a session paused by the page's backlog looks again.
constexpr std::chrono::milliseconds kBacklogRecheck(5);

constexpr const char* kWriteFailed = "Write failed";
constexpr const char* kRemoteShellExited = "Remote shell exited (status {})";

// The messages SshConnection::open_session fails with, one per step of the opening.
constexpr std::string_view kCreateChannelFailed = "Could not create SSH channel";
constexpr std::string_view kChannelRefused = "SSH session channel was refused";
constexpr std::string_view kPtyRequestFailed = "SSH pty request failed";
constexpr std::string_view kStartRequestFailed = "SSH channel request failed";

std::string fill(std::string_view pattern, const std::string& value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// The cause after "{prefix}: ", when the message begins so.
std::optional<std::string> cause_after(const std::string& message, std::string_view prefix) {
  if (message.size() < prefix.size() + 2 || message.compare(0, prefix.size(), prefix) != 0 ||
      message.compare(prefix.size(), 2, ": ") != 0)
    return std::nullopt;
  return message.substr(prefix.size() + 2);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const core::Error& e) {
    return e.joined(": ");
  } catch (const std::exception& e) {
    return core::err_str(e);
  } catch (...) {
    return "Unknown error";
  }
}

// One terminal session's task state. The task alone touches it, on its strand.
struct RemoteTerminal {
  RemoteTerminal(std::shared_ptr<ssh::SshChannel> c, SessionOutput o, ControlReceiver r, StopReceiver s,
                 std::shared_ptr<SshConnectionHandle> h, std::shared_ptr<DisconnectSlot> d, bool t)
      : channel(std::move(c)),
        output(std::move(o)),
        control(std::move(r)),
        stop(std::move(s)),
        handle(std::move(h)),
        disconnect(std::move(d)),
        tmux(t) {}

  std::shared_ptr<ssh::SshChannel> channel;
  SessionOutput output;
  ControlReceiver control;
  StopReceiver stop;
  std::shared_ptr<SshConnectionHandle> handle;
  std::shared_ptr<DisconnectSlot> disconnect;
  bool tmux;
};

// The input writer: keystrokes and size changes from the control queue to the channel. Finishes
// without error when the queue closes; a write that fails finishes it with "Write failed".
asio::awaitable<void> pump_terminal_input(std::shared_ptr<ControlQueue> queue, std::shared_ptr<ssh::SshChannel> channel) {
  for (;;) {
    auto message = co_await queue->receive();
    if (!message) co_return;
    if (auto* write = std::get_if<Write>(&*message)) {
      std::optional<core::Error> failure;
      try {
        std::span<const std::uint8_t> bytes(write->bytes);
        co_await channel->write(bytes);
      } catch (const core::Error& e) {
        failure = e;
      }
      // Keystrokes may be passwords typed at a prompt.
      core::wipe(write->bytes);
      if (failure) throw std::move(*failure).context(kWriteFailed);
    } else {
      const auto& resize = std::get<Resize>(*message);
      channel->window_change(std::max<std::uint32_t>(resize.cols, 1), std::max<std::uint32_t>(resize.rows, 1));
    }
  }
}

// The channel's next event, or (while the page is behind) nothing until cancelled: the channel
// then fills, stops taking data from the connection, and the server waits for its window.
asio::awaitable<ssh::ChannelEvent> next_event(std::shared_ptr<ssh::SshChannel> channel, bool paused, Latch never) {
  if (paused) co_await never.wait();
  co_return co_await channel->read();
}

struct WriterEnd {
  Latch done;
  std::exception_ptr error;
};

asio::awaitable<void> run_remote_terminal(std::shared_ptr<RemoteTerminal> t) {
  auto executor = co_await asio::this_coro::executor;
  auto& output = t->output;

  auto writer = std::make_shared<WriterEnd>();
  asio::cancellation_signal writer_cancel;
  {
    auto pump = pump_terminal_input(t->control.queue(), t->channel);
    auto finished = [writer](std::exception_ptr error) {
      writer->error = error;
      writer->done.fire();
    };
    asio::co_spawn(executor, std::move(pump), asio::bind_cancellation_slot(writer_cancel.slot(), std::move(finished)));
  }

  const Latch never;
  asio::steady_timer timer(executor);
  bool writer_running = true;
  std::optional<Clock::time_point> exit_deadline;
  std::optional<std::string> closed_message;
  std::optional<std::string> error_message;
  std::optional<std::string> input_error;
  bool eof_received = false;
  TerminalEndReason reason = TerminalEndReason::ChannelClosed;

  for (;;) {
    if (t->stop.fired()) {
      reason = TerminalEndReason::StopRequested;
      break;
    }
    if (writer_running && writer->done.fired()) {
      writer_running = false;
      if (!writer->error) {  // the control queue closed: the session left the table
        reason = TerminalEndReason::StopRequested;
        break;
      }
      // A write that failed because the transport or the channel has already ended is not the
      // news: the channel's own end follows and says why.
      if (t->handle && t->handle->is_open() && t->channel->is_open()) {
        reason = TerminalEndReason::InputFailed;
        input_error = describe(writer->error);
        break;
      }
    }
    auto now = Clock::now();
    if (exit_deadline && now >= *exit_deadline) {
      reason = TerminalEndReason::ChannelClosed;
      break;
    }
    if (auto d = output.flush_deadline(); d && now >= *d) output.flush();

    // Every branch is looked at on each turn (above), so a busy channel starves none of them.
    bool paused = output.channel().backlog_bytes() > kPageBacklogLimit;
    auto wake = Clock::time_point::max();
    if (exit_deadline) wake = std::min(wake, *exit_deadline);
    if (auto d = output.flush_deadline()) wake = std::min(wake, *d);
    if (paused) wake = std::min(wake, now + kBacklogRecheck);
    timer.expires_at(wake);

    Latch writer_wait = writer_running ? writer->done : never;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, t->stop.wait(), asio::experimental::deferred),
        asio::co_spawn(executor, writer_wait.wait(), asio::experimental::deferred),
        asio::co_spawn(executor, next_event(t->channel, paused, never), asio::experimental::deferred),
        timer.async_wait(asio::experimental::deferred));
    auto first = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, stop_error, writer_error, read_error, event, timer_error] = co_await std::move(first);
    (void)order;
    (void)stop_error;
    (void)writer_error;
    (void)timer_error;

    // A read that finished while another branch won still counts: nothing it took is dropped.
    if (read_error) {
      if (ssh::detail::is_operation_aborted(read_error)) continue;
      reason = TerminalEndReason::ChannelGone;
      break;
    }
    bool ended = false;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ssh::ChannelData>) {
            // Standard error is part of the terminal's output.
            output.push(e.bytes);
          } else if constexpr (std::is_same_v<E, ssh::ChannelEof>) {
            eof_received = true;
            output.flush();
            if (!exit_deadline) exit_deadline = Clock::now() + kEofGrace;
          } else if constexpr (std::is_same_v<E, ssh::ChannelExitStatus>) {
            auto outcome = exit_status_outcome(static_cast<std::uint32_t>(e.status), t->tmux);
            if (outcome.closed_message) closed_message = std::move(outcome.closed_message);
            if (outcome.error_message) error_message = std::move(outcome.error_message);
          } else if constexpr (std::is_same_v<E, ssh::ChannelExitSignal>) {
            auto outcome = exit_signal_outcome(e.signal, t->tmux);
            if (outcome.closed_message) closed_message = std::move(outcome.closed_message);
            if (outcome.error_message) error_message = std::move(outcome.error_message);
          } else if constexpr (std::is_same_v<E, ssh::ChannelClosed>) {
            reason = TerminalEndReason::ChannelClosed;
            ended = true;
          } else if constexpr (std::is_same_v<E, ssh::ChannelTransportGone>) {
            reason = TerminalEndReason::ChannelGone;
            ended = true;
          }
        },
        event);
    if (ended) break;
  }

  // The writer stops, and keystrokes still queued are dropped.
  if (!writer->done.fired()) writer_cancel.emit(asio::cancellation_type::terminal);
  co_await writer->done.wait();
  t->control.close();
  output.flush();

  TerminalEndFacts facts;
  facts.stop_signalled = t->stop.fired();
  facts.reason = reason;
  facts.error_message = std::move(error_message);
  facts.closed_message = std::move(closed_message);
  facts.input_error = std::move(input_error);
  facts.eof_received = eof_received;
  facts.tmux = t->tmux;
  if (reason == TerminalEndReason::ChannelGone && !eof_received) facts.disconnect = ssh::read_disconnect(t->disconnect);
  auto end = terminal_end_status(facts);
  output.status(end.state, end.message, end.retryable);

  // Only this channel: the connection stays while other holders of its handle need it.
  t->channel->close();
}

}  // namespace

std::shared_ptr<ssh::SshConnection> ssh_connection(const SshSession& session) {
  auto ref = std::dynamic_pointer_cast<SshConnectionRef>(session.handle);
  return ref ? ref->connection() : nullptr;
}

// ---- opening the terminal ----------------------------------------------------------------------

core::Error terminal_open_failure(const std::string& message, bool with_command, TerminalOpener opener,
                                  const std::string& location) {
  if (auto cause = cause_after(message, kPtyRequestFailed)) {
    // libssh's text for a request the server answered with failure.
    if (contains(*cause, "Channel request pty-req failed")) return core::Error("Remote server rejected PTY request");
    return core::Error(*cause).context("Failed to request PTY");
  }
  if (auto cause = cause_after(message, kStartRequestFailed)) {
    std::string name = with_command ? "tmux attach" : "shell";
    if (contains(*cause, with_command ? "Channel request exec failed" : "Channel request shell failed"))
      return core::Error("Remote server rejected " + name + " request");
    return core::Error(*cause).context(with_command ? "Failed to request tmux attach" : "Failed to start remote shell");
  }
  std::string cause = message;
  if (auto c = cause_after(message, kChannelRefused)) cause = *c;
  else if (auto c2 = cause_after(message, kCreateChannelFailed)) cause = *c2;
  if (opener == TerminalOpener::Connect)
    return core::Error(location + ": " + kOpeningTerminalChannel + " failed: " + cause);
  return core::Error(cause).context("Failed to open the tmux terminal channel");
}

asio::awaitable<std::shared_ptr<ssh::SshChannel>> open_terminal_channel(ssh::SshConnection& connection,
                                                                        TerminalRequest request,
                                                                        TerminalOpener opener,
                                                                        std::string location) {
  ssh::SessionChannelRequest open;
  open.pty = ssh::PtyRequest{kTerminalType, std::max<std::uint32_t>(request.cols, 1),
                             std::max<std::uint32_t>(request.rows, 1)};
  bool with_command = request.command.has_value();
  if (with_command) {
    open.start = ssh::SessionChannelRequest::Start::Exec;
    open.command = *request.command;
  } else {
    open.start = ssh::SessionChannelRequest::Start::Shell;
  }
  // The connection opens the channel and makes both requests in one exchange, each acknowledged by
  // the server; the channel's limit and the start's run back to back.
  std::optional<std::shared_ptr<ssh::SshChannel>> channel;
  try {
    auto opening = connection.open_session(std::move(open));
    channel = co_await ssh::within(kTerminalChannelLimit + kTerminalStartLimit, std::move(opening));
  } catch (const core::Error& e) {
    throw terminal_open_failure(e.joined(": "), with_command, opener, location);
  }
  // Given up on: the opening releases what it opened when it finishes.
  if (!channel || !*channel) throw core::Error(kDeadlineElapsed).context(kTerminalStartTimedOut);
  co_return std::move(*channel);
}

SessionParts start_remote_terminal(asio::any_io_executor executor, std::shared_ptr<ssh::SshChannel> channel,
                                   SessionOutput output, SshSession ssh, bool tmux) {
  output.status("connected", ssh.username + "@" + ssh.host);
  auto [control_sender, control_receiver] = make_control_queue();
  auto [stop_sender, stop_receiver] = make_stop_signal();
  auto terminal = std::make_shared<RemoteTerminal>(std::move(channel), std::move(output), std::move(control_receiver),
                                                   stop_receiver, ssh.handle, ssh.disconnect, tmux);
  TaskHandle task;
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, run_remote_terminal(std::move(terminal)), [task](std::exception_ptr) { task.fire(); });
  return SessionParts{std::move(ssh), std::move(control_sender), std::move(stop_sender), task};
}

// ---- the end of a terminal -------------------------------------------------------------------

std::string exit_signal_text(std::string_view signal) {
  static constexpr std::array<std::string_view, 12> kKnown = {"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT",
                                                              "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  if (std::find(kKnown.begin(), kKnown.end(), signal) != kKnown.end()) return std::string(signal);
  return "Custom(" + core::quoted(signal) + ")";
}

ExitOutcome exit_status_outcome(std::uint32_t status, bool tmux) {
  ExitOutcome out;
  if (!tmux) {
    out.closed_message = fill(kRemoteShellExited, std::to_string(status));
  } else if (status == 0) {
    out.closed_message = kDetachedFromTmux;
  } else if (status == 127) {
    out.error_message = kTmuxUnavailable;
  } else {
    out.error_message = "TMUX_ATTACH_FAILED: tmux exited with status " + std::to_string(status);
  }
  return out;
}

ExitOutcome exit_signal_outcome(std::string_view signal, bool tmux) {
  ExitOutcome out;
  std::string name = exit_signal_text(signal);
  if (tmux) out.error_message = "TMUX_ATTACH_FAILED: tmux terminated by signal " + name;
  else out.closed_message = "Remote shell terminated by signal " + name;
  return out;
}

TerminalEndStatus terminal_end_status(const TerminalEndFacts& f) {
  if (f.stop_signalled || f.reason == TerminalEndReason::StopRequested) return {"closed", kSessionClosedByUser, {}};
  if (f.error_message) return {"error", *f.error_message, {}};
  if (f.closed_message) return {"closed", *f.closed_message, {}};
  if (f.reason == TerminalEndReason::InputFailed) return {"error", f.input_error.value_or(kWriteFailed), {}};
  if (f.reason == TerminalEndReason::ChannelGone && !f.eof_received) {
    std::optional<bool> retryable;
    if (f.disconnect.retryable && !f.tmux) retryable = true;
    return {"error", f.disconnect.message, retryable};
  }
  return {"closed", kRemoteChannelClosed, {}};
}

// ---- connect ---------------------------------------------------------------------------------

asio::awaitable<std::optional<SessionParts>> open_ssh_terminal(SshConnectParams params, std::shared_ptr<storage::HostStore> store) {
  const auto& config = params.config;
  SessionOutput output(params.channel);
  output.status("connecting",
                "Connecting to " + config.username + "@" + config.host + ":" + std::to_string(config.port) + "...");

  auto disconnect = std::make_shared<DisconnectSlot>();
  bridge::Channel channel = params.channel;
  ssh::ProgressSink progress = [channel](const models::SessionEvent& event) { channel.send(models::to_json(event)); };
  auto connecting = ssh::connect_ssh_route(config, store, progress, params.prompts, disconnect, params.route_options);
  std::shared_ptr<ssh::SshConnection> connection = co_await std::move(connecting);

  ssh::RouteStep step;
  step.hop = step.total = config.jump_hosts.size() + 1;
  step.progress = &progress;
  step.config = &config;
  step.timeout = kTerminalChannelLimit;
  step.report(models::SshRouteStage::Terminal);
  TerminalRequest request{params.cols, params.rows, std::nullopt};
  auto opening = open_terminal_channel(*connection, std::move(request), TerminalOpener::Connect, step.location());
  auto terminal = co_await std::move(opening);

  SshSession ssh{config.host,
                 config.username,
                 params.host_id,
                 config.default_remote_dir,
                 std::make_shared<SshConnectionRef>(std::move(connection)),
                 disconnect,
                 config.port};
  auto executor = co_await asio::this_coro::executor;
  co_return start_remote_terminal(executor, std::move(terminal), std::move(output), std::move(ssh), false);
}

asio::awaitable<std::string> create_ssh_session(session::SessionManager& sessions, std::shared_ptr<storage::HostStore> store,
                                                SshConnectParams params) {
  std::optional<SessionParts> parts;
  if (params.attempt) {
    // The attempt may be cancelled at the moment the terminal started: its parts are then dropped,
    // which ends the terminal, so nothing is registered for a cancelled attempt.
    auto attempt = *params.attempt;
    auto context = params.prompts;
    auto shared = std::make_shared<SshConnectParams>(std::move(params));
    std::function<asio::awaitable<std::optional<SessionParts>>()> operation = [shared, store] {
      return open_ssh_terminal(*shared, store);
    };
    parts = co_await context->run_attempt<std::optional<SessionParts>>(attempt, std::move(operation));
  } else {
    auto opening = open_ssh_terminal(std::move(params), std::move(store));
    parts = co_await std::move(opening);
  }
  if (!parts) throw core::Error("SSH connect ended without a session");
  co_return sessions.register_session(std::move(*parts));
}

std::string connect_failure_text(const std::exception& error) {
  if (auto* e = dynamic_cast<const core::Error*>(&error)) {
    if (e->is(ssh::kTransientKind)) return std::string(kTransientPrefix) + e->outermost();
    return e->outermost();
  }
  return core::err_str(error);
}

}  // namespace session
