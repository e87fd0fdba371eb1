#pragma once
// Signals between session tasks (coroutines on the async runtime), plain threads (the pty reader
// and writer) and commands: a one-time latch and an auto-reset doorbell. Every wait can be made
// from a coroutine and, where a thread needs it, blocking; coroutine waits honour asio
// cancellation (so they can take part in a parallel group). Items and values are handed over
// through core/handoff.h.
//
// Waiting never consumes: a woken waiter looks at the shared state again itself, so a wait that is
// cancelled at the moment it is woken loses nothing.
//
// Pass named objects to these coroutines inside a co_await (`auto m = ...; co_await q.send(std::move(m))`),
// never temporaries: g++ 12 destroys a temporary argument of a co_awaited coroutine call twice.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

namespace session {

using MonoTime = std::chrono::steady_clock::time_point;

namespace detail {

// One pending coroutine wait, type-erased. Completed once: by the latch firing, by its deadline or
// by cancellation, whichever comes first.
struct WaitOp;
using WaitOpPtr = std::shared_ptr<WaitOp>;

struct LatchCore;

void start_wait(const std::shared_ptr<LatchCore>& core, WaitOpPtr op, std::optional<MonoTime> deadline);
WaitOpPtr make_wait_op(asio::any_io_executor executor, std::function<void(std::error_code, bool)> invoke,
                       asio::cancellation_slot slot);

}  // namespace detail

// Fires once and stays fired. Copies share one latch.
class Latch {
 public:
  Latch();

  // Idempotent. Wakes every waiter and runs the on_fire callbacks (in the calling thread, with no
  // lock held).
  void fire() const;
  bool fired() const;
  // Runs the callback when the latch fires, or at once if it has.
  void on_fire(std::function<void()> callback) const;

  // Completes when the latch fires (at once if it has). Cancellation throws operation_aborted.
  asio::awaitable<void> wait() const;
  // True when fired, false when the deadline came first.
  asio::awaitable<bool> wait_until(MonoTime deadline) const;

  // For plain threads.
  void wait_blocking() const;
  bool wait_blocking_until(MonoTime deadline) const;

  // The same latch.
  bool operator==(const Latch& other) const { return core_ == other.core_; }

 private:
  template <class Token>
  auto async_wait(std::optional<MonoTime> deadline, Token&& token) const;
  std::shared_ptr<detail::LatchCore> core_;
};

template <class Token>
auto Latch::async_wait(std::optional<MonoTime> deadline, Token&& token) const {
  return asio::async_initiate<Token, void(std::error_code, bool)>(
      [core = core_, deadline](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto op = detail::make_wait_op(
            executor, [shared](std::error_code ec, bool fired) { (*shared)(ec, fired); }, slot);
        detail::start_wait(core, std::move(op), deadline);
      },
      token);
}

}  // namespace session
