#include "session/ssh_client.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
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
#include "session/terminal_io.h"
#include "ssh/disconnect.h"
#include "ssh/route_step.h"
#include "ssh/timeout.h"
#include "storage/hosts.h"

namespace session {

namespace {

constexpr const char* kSshWriteFailed = "Write failed";
// While the server's output keeps coming, the task takes it from the channel at most this often (or
// per 64 KiB): the output holds a burst for SessionOutput::kHold anyway, and the task is spared a
// wake-up for every packet. Output after a quiet spell, an echo among it, is taken at once.
constexpr auto kOutputReadHold = SessionOutput::kHold / 2;
constexpr const char* kRemoteShellExited = "Remote shell exited (status {})";

// The messages SshConnection::open_session fails with when the channel itself is not opened.
constexpr std::string_view kCreateChannelFailed = "Could not create SSH channel";
constexpr std::string_view kChannelRefused = "SSH session channel was refused";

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

// An SSH terminal's channel as the terminal loop's transport. The loop alone touches it, on the
// session's strand.
class RemoteTerminalTransport {
 public:
  RemoteTerminalTransport(std::shared_ptr<ssh::SshChannel> channel, std::shared_ptr<SshConnectionHandle> handle,
                          bool tmux)
      : channel_(std::move(channel)), handle_(std::move(handle)), tmux_(tmux) {}

  // One event of the channel. Standard error is part of the terminal's output.
  asio::awaitable<bool> read(SessionOutput& output) {
    // Events already queued (the server sends faster than the page takes) are handled without
    // waiting; once kReadyBytesPerTurn of them have been, the loop's other branches (keystrokes,
    // the stop, the flush) get their turn on the strand. An event that had to be waited for came
    // through the strand's queue: their turn was then.
    if (auto ready = channel_->read_ready()) {
      if (auto* data = std::get_if<ssh::ChannelData>(&*ready)) ready_bytes_ += data->bytes.size();
      const bool open = handle(*ready, output);
      if (ready_bytes_ >= kReadyBytesPerTurn) {
        ready_bytes_ = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_return open;
    }
    ready_bytes_ = 0;
    ssh::ChannelEvent event;
    try {
      event = co_await channel_->read();
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      reason_ = TerminalEndReason::ChannelGone;
      co_return false;
    } catch (const std::exception&) {
      reason_ = TerminalEndReason::ChannelGone;
      co_return false;
    }
    co_return handle(event, output);
  }

  asio::awaitable<void> write(std::span<const std::uint8_t> bytes) {
    try {
      co_await channel_->write(bytes);
    } catch (core::Error& e) {
      throw std::move(e).context(kSshWriteFailed);
    }
  }

  // Keystrokes straight from write_session while the loop's writer is idle (any thread).
  bool write_now(std::span<const std::uint8_t> bytes) { return channel_->write_now(bytes); }

  void resize(std::uint32_t cols, std::uint32_t rows) {
    channel_->window_change(std::max<std::uint32_t>(cols, 1), std::max<std::uint32_t>(rows, 1));
  }

  // A write that failed because the transport or the channel has already ended is not the news:
  // the channel's own end follows and says why.
  bool write_failure_ends() const { return handle_ && handle_->is_open() && channel_->is_open(); }

  // After the server's end of file the channel gets a grace to close before the session ends.
  asio::awaitable<void> watch() {
    co_await eof_.wait();
    asio::steady_timer grace(co_await asio::this_coro::executor, kEofGrace);
    co_await grace.async_wait(asio::use_awaitable);
  }

  TerminalEndFacts facts() const {
    TerminalEndFacts f;
    f.reason = reason_;
    f.error_message = error_message_;
    f.closed_message = closed_message_;
    f.eof_received = eof_received_;
    f.tmux = tmux_;
    return f;
  }
  ssh::SshChannel& channel() { return *channel_; }

 private:
  // Applies one event; false once it ended the channel's output.
  bool handle(ssh::ChannelEvent& event, SessionOutput& output) {
    bool open = true;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ssh::ChannelData>) {
            output.push(e.bytes);
          } else if constexpr (std::is_same_v<E, ssh::ChannelEof>) {
            eof_received_ = true;
            output.flush();
            eof_.fire();
          } else if constexpr (std::is_same_v<E, ssh::ChannelExitStatus>) {
            take(exit_status_outcome(static_cast<std::uint32_t>(e.status), tmux_));
          } else if constexpr (std::is_same_v<E, ssh::ChannelExitSignal>) {
            take(exit_signal_outcome(e.signal, tmux_));
          } else if constexpr (std::is_same_v<E, ssh::ChannelClosed>) {
            reason_ = TerminalEndReason::ChannelClosed;
            open = false;
          } else if constexpr (std::is_same_v<E, ssh::ChannelTransportGone>) {
            reason_ = TerminalEndReason::ChannelGone;
            open = false;
          }
        },
        event);
    return open;
  }

  void take(ExitOutcome outcome) {
    if (outcome.closed_message) closed_message_ = std::move(outcome.closed_message);
    if (outcome.error_message) error_message_ = std::move(outcome.error_message);
  }

  // Output taken without waiting since the loop's other branches last had their turn.
  static constexpr std::size_t kReadyBytesPerTurn = 256 * 1024;
  std::size_t ready_bytes_ = 0;
  std::shared_ptr<ssh::SshChannel> channel_;
  std::shared_ptr<SshConnectionHandle> handle_;
  bool tmux_;
  Latch eof_;
  bool eof_received_ = false;
  TerminalEndReason reason_ = TerminalEndReason::ChannelClosed;
  std::optional<std::string> closed_message_;
  std::optional<std::string> error_message_;
};

// One terminal session's task state. The task alone touches it, on its strand.
struct RemoteTerminal {
  RemoteTerminal(std::shared_ptr<ssh::SshChannel> c, SessionOutput o, ControlReceiver r, StopReceiver s,
                 std::shared_ptr<SshConnectionHandle> h, std::shared_ptr<ssh::DisconnectSlot> d, bool t)
      : transport(std::move(c), h, t), output(std::move(o)), control(std::move(r)), stop(std::move(s)), disconnect(std::move(d)) {}

  RemoteTerminalTransport transport;
  SessionOutput output;
  ControlReceiver control;
  StopReceiver stop;
  std::shared_ptr<ssh::DisconnectSlot> disconnect;
};

// While the loop runs, an echo that would go out at once anyway goes from the connection's thread
// straight to the page, without waiting for this task's turn; bursts, and everything while the
// page is behind, take the loop's way.
class DirectOutput {
 public:
  DirectOutput(ssh::SshChannel& channel, SessionOutput& output) : channel_(channel) {
    channel_.set_direct_data([&output](std::span<const std::uint8_t> bytes) {
      return output.channel().backlog_bytes() <= kPageBacklogLimit && output.send_now(bytes);
    });
  }
  DirectOutput(const DirectOutput&) = delete;
  DirectOutput& operator=(const DirectOutput&) = delete;
  ~DirectOutput() { channel_.set_direct_data(nullptr); }

 private:
  ssh::SshChannel& channel_;
};

asio::awaitable<void> run_remote_terminal(std::shared_ptr<RemoteTerminal> t) {
  auto& output = t->output;
  TerminalIoResult result;
  t->transport.channel().set_read_hold(std::chrono::duration_cast<std::chrono::steady_clock::duration>(kOutputReadHold));
  {
    DirectOutput direct(t->transport.channel(), output);
    auto io = run_terminal_io(t->transport, output, t->control, t->stop);
    result = co_await std::move(io);
  }

  // Keystrokes still queued are dropped.
  t->control.close();
  output.flush();

  TerminalEndFacts facts = t->transport.facts();
  facts.stop_signalled = t->stop.fired();
  switch (result.end) {
    case TerminalIoEnd::Stopped:
    case TerminalIoEnd::ControlClosed:
      facts.reason = TerminalEndReason::StopRequested;
      break;
    case TerminalIoEnd::Watched:  // the grace after end of file ran out
      facts.reason = TerminalEndReason::ChannelClosed;
      break;
    case TerminalIoEnd::WriteFailed:
      facts.reason = TerminalEndReason::InputFailed;
      facts.input_error = describe(result.write_error);
      break;
    case TerminalIoEnd::OutputEnded:
      break;
  }
  if (facts.reason == TerminalEndReason::ChannelGone && !facts.eof_received)
    facts.disconnect = ssh::read_disconnect(t->disconnect);
  auto end = terminal_end_status(facts);
  output.status(end.state, end.message, end.retryable);

  // Only this channel: the connection stays while other holders of its handle need it.
  t->transport.channel().close();
}

}  // namespace

std::shared_ptr<ssh::SshConnection> ssh_connection(const SshSession& session) {
  auto ref = std::dynamic_pointer_cast<SshConnectionRef>(session.handle);
  return ref ? ref->connection() : nullptr;
}

// ---- opening the terminal ----------------------------------------------------------------------

core::Error terminal_channel_failure(const std::string& message, TerminalOpener opener, const std::string& location) {
  std::string cause = message;
  if (auto c = cause_after(message, kChannelRefused)) cause = *c;
  else if (auto c2 = cause_after(message, kCreateChannelFailed)) cause = *c2;
  if (opener == TerminalOpener::Connect)
    return core::Error(location + ": " + kOpeningTerminalChannel + " failed: " + cause);
  return core::Error(cause).context(kTmuxChannelFailed);
}

asio::awaitable<std::shared_ptr<ssh::SshChannel>> open_terminal_channel(ssh::SshConnection& connection,
                                                                        TerminalOpener opener, std::string location,
                                                                        std::chrono::steady_clock::duration limit) {
  // The bare channel: the terminal's requests follow one by one, each with its acknowledgement.
  ssh::SessionChannelRequest open;
  open.start = ssh::SessionChannelRequest::Start::None;
  std::optional<std::shared_ptr<ssh::SshChannel>> channel;
  try {
    auto opening = connection.open_session(std::move(open));
    channel = co_await ssh::within(limit, std::move(opening));
  } catch (const core::Error& e) {
    throw terminal_channel_failure(e.joined(": "), opener, location);
  }
  // Given up on: the opening releases what it opened when it finishes.
  if (!channel || !*channel) {
    if (opener == TerminalOpener::Connect)
      throw core::Error(location + ": " + kOpeningTerminalChannel + " timed out");
    throw core::Error(kDeadlineElapsed).context(kTmuxChannelTimedOut);
  }
  co_return std::move(*channel);
}

namespace {

// What a request that could not be sent at all fails with, by the request's name.
const char* request_not_sent(std::string_view name) {
  if (name == kPtyRequestName) return "Failed to request PTY";
  if (name == kTmuxAttachRequestName) return "Failed to request tmux attach";
  return "Failed to start remote shell";
}

asio::awaitable<void> read_until_ack(ssh::SshChannel& channel, SessionOutput& output, std::string name) {
  for (;;) {
    auto reading = channel.read();
    ssh::ChannelEvent event = co_await std::move(reading);
    if (auto* data = std::get_if<ssh::ChannelData>(&event)) {
      output.push(data->bytes);  // early output belongs to the terminal, before "connected"
    } else if (std::holds_alternative<ssh::ChannelSuccess>(event)) {
      co_return;
    } else if (auto* failure = std::get_if<ssh::ChannelFailure>(&event)) {
      if (failure->error.empty()) throw core::Error("Remote server rejected " + name + " request");
      throw core::Error(failure->error).context(request_not_sent(name));
    } else if (std::holds_alternative<ssh::ChannelEof>(event) || std::holds_alternative<ssh::ChannelClosed>(event)) {
      throw core::Error("Channel closed during " + name);
    } else if (std::holds_alternative<ssh::ChannelTransportGone>(event)) {
      throw core::Error("Channel ended before " + name + " acknowledgement");
    }
    // Anything else (an exit status, say) does not answer the request.
  }
}

// Sends one request and waits for its acknowledgement.
asio::awaitable<void> request_with_ack(ssh::SshChannel& channel, SessionOutput& output, ssh::ChannelRequest request,
                                       std::string name, const TerminalLimits& limits) {
  try {
    channel.request(std::move(request));
  } catch (core::Error& e) {
    throw std::move(e).context(request_not_sent(name));
  }
  auto waiting = wait_for_channel_ack(channel, output, std::move(name), limits.acknowledgement);
  co_await std::move(waiting);
}

asio::awaitable<void> terminal_requests(std::shared_ptr<ssh::SshChannel> channel, SessionOutput& output,
                                        TerminalRequest request, TerminalLimits limits) {
  ssh::ChannelRequest pty;
  pty.kind = ssh::ChannelRequest::Kind::Pty;
  pty.pty = ssh::PtyRequest{kTerminalType, std::max<std::uint32_t>(request.cols, 1),
                            std::max<std::uint32_t>(request.rows, 1)};
  auto pty_step = request_with_ack(*channel, output, std::move(pty), kPtyRequestName, limits);
  co_await std::move(pty_step);
  ssh::ChannelRequest start;
  std::string name = kShellRequestName;
  if (request.command) {
    start.kind = ssh::ChannelRequest::Kind::Exec;
    start.command = *request.command;
    name = kTmuxAttachRequestName;
  }
  auto start_step = request_with_ack(*channel, output, std::move(start), std::move(name), limits);
  co_await std::move(start_step);
}

}  // namespace

asio::awaitable<void> wait_for_channel_ack(ssh::SshChannel& channel, SessionOutput& output, std::string name,
                                           std::chrono::steady_clock::duration limit) {
  // A read that the limit cancels takes nothing, so no output is lost to the race.
  auto reading = read_until_ack(channel, output, name);
  if (!co_await ssh::within(limit, std::move(reading)))
    throw core::Error(kDeadlineElapsed).context("Timed out waiting for " + name + " acknowledgement");
}

asio::awaitable<void> request_terminal(std::shared_ptr<ssh::SshChannel> channel, SessionOutput& output,
                                       TerminalRequest request, TerminalLimits limits) {
  try {
    auto requests = terminal_requests(channel, output, std::move(request), limits);
    if (!co_await ssh::within(limits.start, std::move(requests)))
      throw core::Error(kDeadlineElapsed).context(kTerminalStartTimedOut);
  } catch (...) {
    // Nothing of a terminal that did not start stays open.
    channel->close();
    throw;
  }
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
  if (f.reason == TerminalEndReason::InputFailed) return {"error", f.input_error.value_or(kSshWriteFailed), {}};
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

  auto disconnect = std::make_shared<ssh::DisconnectSlot>();
  bridge::Channel channel = params.channel;
  ssh::ProgressSink progress = [channel](const models::SessionEvent& event) { channel.send(models::to_json(event)); };
  auto connecting = ssh::connect_ssh_route(config, store, progress, params.prompts, disconnect, params.route_options);
  std::shared_ptr<ssh::SshConnection> connection = co_await std::move(connecting);

  ssh::RouteStep step;
  step.hop = step.total = config.jump_hosts.size() + 1;
  step.progress = &progress;
  step.config = &config;
  step.timeout = std::chrono::duration_cast<std::chrono::seconds>(params.terminal_limits.channel);
  step.report(models::SshRouteStage::Terminal);
  auto opening =
      open_terminal_channel(*connection, TerminalOpener::Connect, step.location(), params.terminal_limits.channel);
  auto terminal = co_await std::move(opening);
  TerminalRequest request{params.cols, params.rows, std::nullopt};
  auto starting = request_terminal(terminal, output, std::move(request), params.terminal_limits);
  co_await std::move(starting);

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
