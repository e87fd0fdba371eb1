#include "session/sync.h"

#include <atomic>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace session {
namespace detail {

struct LatchCore {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  std::uint64_t next_key = 0;
  // Pending coroutine waits and on_fire callbacks, both run when the latch fires.
  std::map<std::uint64_t, std::function<void()>> waiters;
};

struct WaitOp : std::enable_shared_from_this<WaitOp> {
  asio::any_io_executor executor;
  std::function<void(std::error_code, bool)> invoke;
  asio::cancellation_slot slot;
  std::atomic<bool> done{false};
  std::unique_ptr<asio::steady_timer> timer;
  std::mutex timer_mutex;

  // The first completion wins; the handler runs on its own executor.
  void complete(std::error_code ec, bool fired) {
    if (done.exchange(true)) return;
    {
      std::lock_guard lock(timer_mutex);
      if (timer) timer->cancel();
    }
    asio::post(executor, [self = shared_from_this(), ec, fired] {
      if (self->slot.is_connected()) self->slot.clear();
      auto invoke = std::move(self->invoke);
      invoke(ec, fired);
    });
  }
};

WaitOpPtr make_wait_op(asio::any_io_executor executor, std::function<void(std::error_code, bool)> invoke,
                       asio::cancellation_slot slot) {
  auto op = std::make_shared<WaitOp>();
  op->executor = std::move(executor);
  op->invoke = std::move(invoke);
  op->slot = slot;
  return op;
}

void start_wait(const std::shared_ptr<LatchCore>& core, WaitOpPtr op, std::optional<MonoTime> deadline) {
  std::uint64_t key = 0;
  {
    std::lock_guard lock(core->mutex);
    key = core->next_key++;
  }
  // A cancelled or timed-out wait leaves the latch's list, so waits repeated in a loop do not pile up.
  std::weak_ptr<LatchCore> weak = core;
  auto forget = [weak, key] {
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->mutex);
      c->waiters.erase(key);
    }
  };
  // The slot is armed before anything can complete the wait: the completion clears it on the
  // handler's executor, which must not race with arming it here.
  if (op->slot.is_connected()) {
    op->slot.assign([op, forget](asio::cancellation_type) {
      forget();
      op->complete(asio::error::operation_aborted, false);
    });
  }
  bool fired = false;
  {
    std::lock_guard lock(core->mutex);
    fired = core->fired;
    if (!fired) core->waiters.emplace(key, [op] { op->complete({}, true); });
  }
  // Completed only once the latch's lock is released, and the latch is not touched after: the
  // waiter may resume on another thread at once and drop the last reference to it (`core` refers
  // to the waiter's own copy).
  if (fired) {
    op->complete({}, true);
    return;
  }
  if (deadline) {
    std::lock_guard lock(op->timer_mutex);
    if (op->done.load()) return;
    op->timer = std::make_unique<asio::steady_timer>(op->executor, *deadline);
    op->timer->async_wait([op, forget](std::error_code ec) {
      if (ec) return;
      forget();
      op->complete({}, false);
    });
  }
}

}  // namespace detail

Latch::Latch() : core_(std::make_shared<detail::LatchCore>()) {}

void Latch::fire() const {
  std::map<std::uint64_t, std::function<void()>> waiters;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->fired) return;
    core_->fired = true;
    waiters.swap(core_->waiters);
  }
  core_->cv.notify_all();
  for (auto& [key, callback] : waiters) callback();
}

bool Latch::fired() const {
  std::lock_guard lock(core_->mutex);
  return core_->fired;
}

void Latch::on_fire(std::function<void()> callback) const {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->fired) {
      core_->waiters.emplace(core_->next_key++, std::move(callback));
      return;
    }
  }
  callback();
}

asio::awaitable<void> Latch::wait() const { co_await async_wait(std::nullopt, asio::use_awaitable); }

asio::awaitable<bool> Latch::wait_until(MonoTime deadline) const {
  co_return co_await async_wait(deadline, asio::use_awaitable);
}

void Latch::wait_blocking() const {
  std::unique_lock lock(core_->mutex);
  core_->cv.wait(lock, [&] { return core_->fired; });
}

bool Latch::wait_blocking_until(MonoTime deadline) const {
  std::unique_lock lock(core_->mutex);
  return core_->cv.wait_until(lock, deadline, [&] { return core_->fired; });
}

}  // namespace session
