#pragma once
// The input/output loop every terminal session runs, whatever carries its bytes (an SSH channel, a
// local pty): a reader (transport output -> the session's output records) and a writer (the
// control queue's keystrokes and size changes -> the transport), each a plain loop, started once
// per session and joined with `||` together with the stop signal, the output's flush timer and the
// transport's own watch. The first of them to finish ends the session; the others are cancelled.
//
// A transport offers:
//   asio::awaitable<bool> read(SessionOutput&)   the next piece of output, pushed to the output;
//                                                false once the transport's output has ended
//   asio::awaitable<void> write(span<const u8>)  throws (core::Error) when the write failed, and
//                                                operation_aborted when cancelled
//   void resize(uint32_t cols, uint32_t rows)    the terminal's new size (a refusal is ignored)
//   bool write_failure_ends() const              whether a failed write ends the session now, or
//                                                the transport's own end follows and says why
//   asio::awaitable<void> watch()                completes when the session ends for a reason
//                                                reading does not see (the shell exited, the
//                                                grace after end of file ran out)
// and may offer, to take keystrokes straight from the commands while the writer is idle:
//   bool write_now(span<const u8>)               queues the bytes without waiting, from any
//                                                thread; false when that cannot be done now
//                                                (resize must then be safe from any thread too)
// Reads and writes that are cancelled take or queue nothing, so the losing branches lose no data.
//
// Run it on a strand: the branches share the output and the transport and must never run in
// parallel, yet a writer waiting for room does not hold up the output.
#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <system_error>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.h"
#include "core/secure.h"
#include "session/control_queue.h"
#include "session/output.h"
#include "session/stop_signal.h"

namespace session {

// While the page has more than this many bytes of a session's output still to take, the session
// stops reading its transport (the shell, or the server's window, then pauses) instead of piling up
// memory.
inline constexpr std::size_t kPageBacklogLimit = std::size_t{4} << 20;
// How often a session paused by the page's backlog looks again.
inline constexpr std::chrono::milliseconds kBacklogRecheck(5);

// Why the loop ended.
enum class TerminalIoEnd {
  Stopped,        // the stop signal was sent or its sender dropped
  ControlClosed,  // every control sender is gone: the session left the table
  OutputEnded,    // the transport's read reported its end
  Watched,        // the transport's watch completed
  WriteFailed,    // a write failed and the transport said that ends the session
};

struct TerminalIoResult {
  TerminalIoEnd end = TerminalIoEnd::Stopped;
  std::exception_ptr write_error;  // WriteFailed only
};

namespace detail {

inline bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The flusher's timer and what it is set for; the flusher and the reader share it on the strand.
struct FlushAlarm {
  explicit FlushAlarm(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<std::chrono::steady_clock::time_point> armed;  // none: asleep until woken
};

// Sleeps until the output's held bytes are due, sends them, and again; the reader wakes it when
// held bytes are due before it would wake. A flush that is due is never later than the hold,
// however busy the reader keeps the strand.
inline asio::awaitable<TerminalIoResult> flush_held_output(SessionOutput& output, FlushAlarm& alarm) {
  for (;;) {
    alarm.armed = output.flush_deadline();
    alarm.timer.expires_at(alarm.armed ? *alarm.armed : std::chrono::steady_clock::time_point::max());
    std::error_code woken;  // the reader cancels the wait to set an earlier time
    co_await alarm.timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw std::system_error(asio::error::operation_aborted);
    if (auto d = output.flush_deadline(); d && std::chrono::steady_clock::now() >= *d) output.flush();
  }
}

template <class Transport>
asio::awaitable<TerminalIoResult> read_output(Transport& transport, SessionOutput& output, FlushAlarm& alarm) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // While the page is behind nothing is read: the transport fills and its producer waits.
    while (output.channel().backlog_bytes() > kPageBacklogLimit) {
      pause.expires_after(kBacklogRecheck);
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (!co_await transport.read(output)) co_return TerminalIoResult{TerminalIoEnd::OutputEnded, nullptr};
    if (auto d = output.flush_deadline()) {
      if (std::chrono::steady_clock::now() >= *d) {
        output.flush();
      } else if (!alarm.armed || *alarm.armed > *d) {
        alarm.armed = d;  // one wake-up is enough
        alarm.timer.cancel();
      }
    }
  }
}

template <class Transport>
concept DirectWritable = requires(Transport& t, std::span<const std::uint8_t> bytes) {
  { t.write_now(bytes) } -> std::same_as<bool>;
};

// While the writer runs, messages may reach the transport straight from their senders.
class DirectInput {
 public:
  template <class Transport>
  DirectInput(Transport& transport, ControlReceiver& control) : control_(control) {
    if constexpr (DirectWritable<Transport>) {
      control_.set_direct([&transport](SessionControl& message) {
        if (auto* write = std::get_if<Write>(&message)) return transport.write_now(std::span<const std::uint8_t>(write->bytes));
        const auto& resize = std::get<Resize>(message);
        transport.resize(resize.cols, resize.rows);
        return true;
      });
    }
  }
  DirectInput(const DirectInput&) = delete;
  DirectInput& operator=(const DirectInput&) = delete;
  ~DirectInput() { control_.set_direct(nullptr); }

 private:
  ControlReceiver& control_;
};

template <class Transport>
asio::awaitable<TerminalIoResult> write_input(Transport& transport, ControlReceiver& control) {
  DirectInput direct(transport, control);
  for (;;) {
    auto message = co_await control.receive();
    if (!message) co_return TerminalIoResult{TerminalIoEnd::ControlClosed, nullptr};
    if (auto* write = std::get_if<Write>(&*message)) {
      std::exception_ptr failure;
      bool aborted = false;
      try {
        std::span<const std::uint8_t> bytes(write->bytes);
        co_await transport.write(bytes);
      } catch (const std::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
        failure = std::current_exception();
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      // Keystrokes may be passwords typed at a prompt.
      core::wipe(write->bytes);
      if (aborted) std::rethrow_exception(failure);  // the session is ending
      if (!failure) continue;
      if (transport.write_failure_ends()) co_return TerminalIoResult{TerminalIoEnd::WriteFailed, failure};
      // The transport has already ended: its own end follows and says why. Nothing more is written.
      const Latch never;
      co_await never.wait();
    } else {
      const auto& resize = std::get<Resize>(*message);
      transport.resize(resize.cols, resize.rows);
    }
  }
}

inline asio::awaitable<TerminalIoResult> wait_for_stop(StopReceiver stop) {
  co_await stop.wait();
  co_return TerminalIoResult{TerminalIoEnd::Stopped, nullptr};
}

template <class Transport>
asio::awaitable<TerminalIoResult> watch_transport(Transport& transport) {
  co_await transport.watch();
  co_return TerminalIoResult{TerminalIoEnd::Watched, nullptr};
}

}  // namespace detail

// Runs the session's reader and writer until one of them, the stop signal or the transport's watch
// ends it. Keystrokes still queued then are left in the queue (the caller closes it); output held
// for coalescing is not flushed (the caller does so before its final status).
template <class Transport>
asio::awaitable<TerminalIoResult> run_terminal_io(Transport& transport, SessionOutput& output, ControlReceiver& control,
                                                  StopReceiver stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.fired()) co_return TerminalIoResult{TerminalIoEnd::Stopped, nullptr};
  detail::FlushAlarm alarm(co_await asio::this_coro::executor);
  auto reader = detail::read_output(transport, output, alarm);
  auto writer = detail::write_input(transport, control);
  auto flusher = detail::flush_held_output(output, alarm);
  auto stopped = detail::wait_for_stop(std::move(stop));
  auto watched = detail::watch_transport(transport);
  // Every branch yields a result and only cancellation makes one throw: `||` ends with the first
  // result.
  auto first = co_await (std::move(reader) || std::move(writer) || std::move(flusher) || std::move(stopped) ||
                         std::move(watched));
  co_return std::visit([](TerminalIoResult& r) { return std::move(r); }, first);
}

}  // namespace session
