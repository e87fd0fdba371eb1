#pragma once
// An executor that reproduces, on demand, the interleaving behind use-after-free faults at a
// hand-off: the thread that hands work to a coroutine's executor (a wake-up, a completion) is
// preempted right after the hand-off, while the woken coroutine runs on another thread of the
// context, goes on, and frees what it likes. Whatever the waking thread touches after its
// hand-off must survive that.
//
// Armed, the next piece of work handed to the executor is queued on the io_context as usual, and
// the handing thread then waits until that work has run on one of the context's threads (so the
// context needs at least two). Work that cannot run while the handing thread is held (it needs a
// lock that thread still holds) is counted as stuck once the bound below has passed, and the
// handing thread goes on: the test fails instead of hanging.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

namespace testing_support {

struct HandOffPause {
  // Holds the next hand-off.
  void arm() { armed.store(true); }

  std::atomic<bool> armed{false};
  std::atomic<int> held{0};   // hand-offs that were held until their work had run
  std::atomic<int> stuck{0};  // ... whose work could not run while the handing thread was held
};

class PausingExecutor {
 public:
  // Not a deadline for anything: only how long a held thread waits before the work counts as stuck.
  static constexpr std::chrono::seconds kStuckAfter{20};

  struct Over {
    asio::any_io_executor inner;
    std::shared_ptr<HandOffPause> pause;
  };
  explicit PausingExecutor(Over over) : inner_(std::move(over.inner)), pause_(std::move(over.pause)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  PausingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  PausingExecutor prefer(asio::execution::outstanding_work_t::tracked_t tracked) const {
    return PausingExecutor(Over{asio::prefer(inner_, tracked), pause_});
  }
  PausingExecutor prefer(asio::execution::outstanding_work_t::untracked_t untracked) const {
    return PausingExecutor(Over{asio::prefer(inner_, untracked), pause_});
  }

  template <class Function>
  void execute(Function&& f) const {
    auto never = asio::require(inner_, asio::execution::blocking.never);
    if (!pause_->armed.exchange(false)) {
      never.execute(std::forward<Function>(f));
      return;
    }
    auto ran = std::make_shared<std::promise<void>>();
    auto finished = ran->get_future();
    never.execute([f = std::forward<Function>(f), ran]() mutable {
      f();
      ran->set_value();
    });
    if (finished.wait_for(kStuckAfter) != std::future_status::ready) ++pause_->stuck;
    ++pause_->held;
  }

  friend bool operator==(const PausingExecutor& a, const PausingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.pause_ == b.pause_;
  }
  friend bool operator!=(const PausingExecutor& a, const PausingExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<HandOffPause> pause_;
};

inline asio::any_io_executor pausing_executor(asio::io_context& io, std::shared_ptr<HandOffPause> pause) {
  return asio::any_io_executor(PausingExecutor(PausingExecutor::Over{io.get_executor(), std::move(pause)}));
}

}  // namespace testing_support
