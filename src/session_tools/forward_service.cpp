/*
 * Accepts local TCP connections for a tool and relays each one over an SSH direct-tcpip channel.
 * run_service_loop waits through next_event for shutdown, removal or an accepted socket, caps the
 * live connections, and spawns a runner per socket whose cancellation is stored in a
 * ToolConnection record. RelayedConnection::open hands a duplicate of the socket's descriptor to
 * the relay, and carry either waits for the relay's end or writes a refusal reply and closes. On
 * leaving the loop every live connection is aborted and awaited before the listener closes, the
 * entry is removed and the task's closed latch fires; forward_runner binds a forward task's remote
 * host and port into such a runner.
 */
#include "session_tools/forward_service.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/redirect_error.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/error.h"
#include "core/unique_fd.h"
#include "session_tools/session_tools.h"
#include "ssh/connection.h"
#include "ssh/timeout.h"

namespace session {

using asio::ip::tcp;

// ---- ToolConnection ----

void ToolConnection::abort() {
  // The cancel function and relay are copied under the lock and called after it is released;
  // aborted_ is set first so a relay attached later is aborted by attach.
  std::function<void()> cancel;
  std::shared_ptr<ssh::RelayHandle> relay;
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    cancel = cancel_;
    relay = relay_;
  }
  if (cancel) cancel();
  if (relay) relay->abort();
}

bool ToolConnection::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

void ToolConnection::set_cancel(std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  cancel_ = std::move(cancel);
}

void ToolConnection::attach(std::shared_ptr<ssh::RelayHandle> relay) {
  bool abort_now = false;
  {
    std::lock_guard lock(mutex_);
    relay_ = relay;
    abort_now = aborted_;
  }
  // A relay attached after an abort is aborted at once.
  if (abort_now) relay->abort();
}

void ToolConnection::relay_opened() {
  std::lock_guard lock(mutex_);
  relay_opened_ = true;
}

void ToolConnection::task_finished() {
  bool opened = false;
  {
    std::lock_guard lock(mutex_);
    opened = relay_opened_;
    cancel_ = nullptr;  // the task is gone: nothing left to cancel
  }
  // ended_ fires only when the task has finished and, if a relay opened, once that relay has ended
  // too; the loop keeps the record counted until then.
  if (opened) relay_ended_.on_fire([ended = ended_] { ended.fire(); });
  else ended_.fire();
}

// ---- relaying one connection ----

void close_local(tcp::socket& socket) {
  // Errors are ignored because the socket is discarded either way.
  std::error_code ignored;
  if (socket.is_open()) socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<RelayedConnection::Result> RelayedConnection::open(tcp::socket& socket,
                                                                   std::shared_ptr<ssh::SshConnection> connection,
                                                                   ssh::DirectTcpipTarget target,
                                                                   std::vector<std::uint8_t> preface,
                                                                   std::shared_ptr<ToolConnection> record) {
  // The relay gets a descriptor of its own, so that this side can still answer the client (or
  // shut the socket) when the channel cannot be opened.
  core::UniqueFd local(::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0));
  // A failed duplication is reported as Failed with the errno message.
  if (!local) co_return Result{Outcome::Failed, std::system_category().message(errno)};
  // The relay's end callback fires the record's relay_ended latch, which wait_ended and
  // task_finished listen to.
  auto handle = std::make_shared<ssh::RelayHandle>([ended = record->relay_ended()] { ended.fire(); },
                                                   std::move(preface));
  // Attaching before opening lets an abort during the open reach the relay.
  record->attach(handle);
  Result result;
  try {
    auto opening = connection->relay_direct_tcpip(std::move(target), std::move(local), handle);
    // within yields false when kChannelOpenLimit passes first, which counts as TimedOut.
    bool opened = co_await ssh::within(kChannelOpenLimit, std::move(opening));
    result.outcome = opened ? Outcome::Open : Outcome::TimedOut;
  } catch (const core::Error& e) {
    result.outcome = Outcome::Failed;
    // Only the outermost message of the error chain is kept.
    result.error = e.outermost();
  }
  if (result.outcome == Outcome::Open) {
    record->relay_opened();
    // Only the relay's descriptor is left: the client sees the end when the relay ends.
    std::error_code ignored;
    socket.close(ignored);
  }
  co_return result;
}

asio::awaitable<void> RelayedConnection::wait_ended(const std::shared_ptr<ToolConnection>& record) {
  // An abort cancels this wait; the relay is closed by the abort itself and the loop waits for
  // its end through ToolConnection::ended.
  co_await record->relay_ended().wait();
}

asio::awaitable<void> RelayedConnection::carry(tcp::socket& socket, std::shared_ptr<ssh::SshConnection> connection,
                                               ssh::DirectTcpipTarget target, std::vector<std::uint8_t> preface,
                                               std::shared_ptr<ToolConnection> record, session_tools::ToolTask& task,
                                               Refusals refusals) {
  auto opening = open(socket, std::move(connection), std::move(target), std::move(preface), record);
  auto result = co_await std::move(opening);
  if (result.outcome == Outcome::Open) {
    // A successful open clears the task's error; a failed one sets either the timed-out text or
    // the failed prefix followed by the error.
    task.set_error(std::nullopt);
    co_await wait_ended(record);
    co_return;
  }
  bool timed_out = result.outcome == Outcome::TimedOut;
  task.set_error(timed_out ? refusals.timed_out : refusals.failed_prefix + result.error);
  const auto& reply = timed_out ? refusals.timed_out_reply : refusals.failed_reply;
  // An empty reply, as forwards pass, writes nothing: the client only sees the close.
  if (!reply.empty()) {
    // A failed reply changes nothing: the connection ends either way.
    std::error_code ignored;
    co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ignored));
  }
  close_local(socket);
}

// ---- the service loop ----

bool is_transient_accept_error(const std::error_code& error) {
  // Only operating-system codes can be transient; errors of any other category end the loop.
  if (error.category() != asio::system_category() && error.category() != std::system_category()) return false;
  switch (error.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
      // These leave the listener usable, so the loop pauses kAcceptRetryPause and accepts again;
      // any other error ends the service.
      return true;
    default:
      return false;
  }
}

namespace {

enum class Wake { Shutdown, Removed, Accepted };

struct NextEvent {
  Wake wake = Wake::Accepted;
  std::error_code error;
  std::optional<tcp::socket> socket;
};

// The first of: the stop signal, the session's removal, an accepted connection (or a failure to
// accept). When several are ready at once the signals win, in that order.
asio::awaitable<NextEvent> next_event(tcp::acceptor& listener, Latch shutdown, Latch removed) {
  auto executor = co_await asio::this_coro::executor;
  NextEvent event;
  // If either latch has already fired no accept is started and the event carries no socket.
  if (!shutdown.fired() && !removed.fired()) {
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, shutdown.wait(), asio::experimental::deferred),
        asio::co_spawn(executor, removed.wait(), asio::experimental::deferred),
        listener.async_accept(asio::experimental::deferred));
    // wait_for_one completes with the first operation and cancels the rest.
    auto [order, shutdown_error, removed_error, accept_error, socket] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)shutdown_error;
    (void)removed_error;
    event.error = accept_error;
    if (!accept_error) event.socket.emplace(std::move(socket));
  }
  // The signals are checked after the wait, so a socket accepted in the same round as a signal is
  // dropped with the event.
  if (shutdown.fired()) event.wake = Wake::Shutdown;
  else if (removed.fired()) event.wake = Wake::Removed;
  co_return event;
}

asio::awaitable<void> run_service_loop(ServiceLoop loop) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<ToolConnection>> live;
  const Latch shutdown = loop.task->shutdown();
  for (;;) {
    auto event = co_await next_event(loop.listener, shutdown, loop.removed);
    if (event.wake != Wake::Accepted) break;
    if (event.error) {
      if (!is_transient_accept_error(event.error)) break;
      asio::steady_timer pause(executor, kAcceptRetryPause);
      std::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    // Ended records are pruned before counting so finished connections free their slots.
    std::erase_if(live, [](const auto& c) { return c->ended().fired(); });
    // At kMaxToolConnections live connections the new socket is closed unread.
    if (live.size() >= kMaxToolConnections) {
      close_local(*event.socket);  // before a byte is read
      continue;
    }
    auto record = std::make_shared<ToolConnection>();
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Cancelling emits terminal cancellation into the slot bound to the spawned runner.
    record->set_cancel([signal] { signal->emit(asio::cancellation_type::terminal); });
    live.push_back(record);
    asio::co_spawn(executor, loop.run_connection(std::move(*event.socket), loop.connection, record),
                   asio::bind_cancellation_slot(signal->slot(), [record, signal](std::exception_ptr) {
                     record->task_finished();
                   }));
  }

  // Every connection is aborted before any is awaited, so they wind down together.
  for (auto& c : live) c->abort();
  for (auto& c : live) co_await c->ended().wait();
  live.clear();
  std::error_code ignored;
  // The listener closes only after all connections have ended; the closed latch fires last.
  loop.listener.close(ignored);
  loop.remove_entry();
  loop.connection.reset();
  loop.task->closed().fire();
}

}  // namespace

void launch_service_loop(asio::any_io_executor strand, ServiceLoop loop) {
  // Runs detached; the task's closed latch marks its end.
  asio::co_spawn(strand, run_service_loop(std::move(loop)), asio::detached);
}

namespace {

constexpr const char* kDestinationTimedOut = "The SSH server timed out opening the destination";
constexpr const char* kDestinationFailed = "The SSH server could not open the destination: ";

asio::awaitable<void> run_forward(tcp::socket socket, std::shared_ptr<ssh::SshConnection> connection,
                                  std::shared_ptr<ToolConnection> record, std::shared_ptr<session_tools::ForwardTask> task) {
  std::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  ssh::DirectTcpipTarget target;
  target.host = task->remote_host();
  target.port = task->remote_port();
  target.originator = "127.0.0.1";
  // The originator is always loopback; its port is 0 when the peer's endpoint cannot be read.
  target.originator_port = ec ? 0 : peer.port();
  // No refusal replies: a failed open just closes the client's socket.
  RelayedConnection::Refusals refusals{kDestinationTimedOut, kDestinationFailed, {}, {}};
  std::vector<std::uint8_t> no_preface;
  auto carrying = RelayedConnection::carry(socket, std::move(connection), std::move(target), std::move(no_preface),
                                           std::move(record), *task, std::move(refusals));
  co_await std::move(carrying);
}

}  // namespace

ConnectionRunner forward_runner(std::shared_ptr<session_tools::ForwardTask> task) {
  return [task](tcp::socket socket, std::shared_ptr<ssh::SshConnection> connection,
                std::shared_ptr<ToolConnection> record) {
    // The shared task is captured once and passed to every connection's run.
    return run_forward(std::move(socket), std::move(connection), std::move(record), task);
  };
}

}  // namespace session
