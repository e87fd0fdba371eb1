#pragma once
// Hand-over points between session tasks (coroutines on the async runtime), plain threads (the
// pty reader and writer) and commands: a one-time latch, an auto-reset doorbell, a bounded queue
// and a one-shot value. Every wait can be made from a coroutine and, where a thread needs it,
// blocking; coroutine waits honour asio cancellation (so they can take part in a parallel group).
//
// Waiting never consumes: a woken waiter looks at the shared state again itself, so a wait that is
// cancelled at the moment it is woken loses nothing.
//
// Pass named objects to these coroutines inside a co_await (`auto m = ...; co_await q.send(std::move(m))`),
// never temporaries: g++ 12 destroys a temporary argument of a co_awaited coroutine call twice.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// An auto-reset wake-up for one waiting task: ring() from anywhere; wait_until() returns at once
// when rung since the last wait, else on the next ring or at the deadline.
class Doorbell {
 public:
  void ring();
  asio::awaitable<void> wait_until(MonoTime deadline);

 private:
  std::mutex mutex_;
  bool rung_ = false;
  std::optional<Latch> waiting_;
};

// A first-in first-out queue of at most `capacity` items. Senders wait for room; receivers wait
// for items. close() ends it: later sends fail, and receivers get what is still queued, then
// nothing. discard() is close() that also drops what is queued (the receiving side went away).
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Called (without the lock) after every item added and when the queue closes: lets a task that
  // polls with try_receive sleep on its own doorbell.
  void set_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

  // False when closed.
  asio::awaitable<bool> send(T value) {
    for (;;) {
      std::optional<Latch> room;
      bool sent = false;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          sent = true;
        } else {
          room.emplace();
          room_waiters_.push_back(*room);
        }
      }
      if (sent) {
        item_added();
        co_return true;
      }
      co_await room->wait();
    }
  }

  enum class SendResult { Sent, Closed, TimedOut };
  // As send, giving up at the deadline.
  asio::awaitable<SendResult> send_until(T value, MonoTime deadline) {
    for (;;) {
      std::optional<Latch> room;
      bool sent = false;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return SendResult::Closed;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          sent = true;
        } else {
          room.emplace();
          room_waiters_.push_back(*room);
        }
      }
      if (sent) {
        item_added();
        co_return SendResult::Sent;
      }
      if (!co_await room->wait_until(deadline)) co_return SendResult::TimedOut;
    }
  }

  // None when closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<Latch> ready;
      {
        std::unique_lock lock(mutex_);
        if (auto item = take_locked(lock)) co_return item;
        if (closed_) co_return std::nullopt;
        ready.emplace();
        item_waiters_.push_back(*ready);
      }
      co_await ready->wait();
    }
  }

  bool send_blocking(T value) {
    {
      std::unique_lock lock(mutex_);
      room_cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    item_added();
    return true;
  }

  std::optional<T> receive_blocking() {
    std::unique_lock lock(mutex_);
    item_cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take_locked(lock);
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(mutex_);
    return take_locked(lock);
  }

  void close() { shut(false); }
  void discard() { shut(true); }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Closed and nothing left to receive.
  bool is_finished() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // Takes the front item and wakes the senders waiting for room; unlocks the lock.
  std::optional<T> take_locked(std::unique_lock<std::mutex>& lock) {
    std::optional<T> item;
    if (items_.empty()) return item;
    item.emplace(std::move(items_.front()));
    items_.pop_front();
    auto waiters = std::exchange(room_waiters_, {});
    lock.unlock();
    room_cv_.notify_one();
    for (auto& w : waiters) w.fire();
    return item;
  }

  void item_added() {
    std::vector<Latch> waiters;
    std::function<void()> listener;
    {
      std::lock_guard lock(mutex_);
      waiters = std::exchange(item_waiters_, {});
      listener = listener_;
    }
    item_cv_.notify_one();
    for (auto& w : waiters) w.fire();
    if (listener) listener();
  }

  void shut(bool drop_items) {
    std::vector<Latch> waiters;
    std::function<void()> listener;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (drop_items) dropped.swap(items_);
      waiters = std::exchange(room_waiters_, {});
      for (auto& w : item_waiters_) waiters.push_back(w);
      item_waiters_.clear();
      listener = listener_;
    }
    room_cv_.notify_all();
    item_cv_.notify_all();
    for (auto& w : waiters) w.fire();
    if (listener) listener();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_cv_;
  std::condition_variable item_cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<Latch> room_waiters_;
  std::vector<Latch> item_waiters_;
  std::function<void()> listener_;
};

// A value handed over once. The receiver learns whether the sender sent or went away; the sender
// learns whether anybody still waits.
template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool receiver_gone = false;
    Latch done;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        finish();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Sender() { finish(); }

    // False when the receiver is gone (the value is dropped) or a value was already sent.
    bool send(T value) {
      if (!state_) return false;
      auto state = std::move(state_);
      bool delivered = false;
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_gone) {
          state->value.emplace(std::move(value));
          delivered = true;
        }
      }
      state->done.fire();
      return delivered;
    }

   private:
    void finish() {
      if (state_) std::exchange(state_, nullptr)->done.fire();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }

    // The value, or none when the sender went away without sending.
    asio::awaitable<std::optional<T>> receive() {
      co_await state_->done.wait();
      co_return take();
    }
    std::optional<T> receive_blocking() {
      state_->done.wait_blocking();
      return take();
    }
    bool ready() const { return state_->done.fired(); }

   private:
    std::optional<T> take() {
      std::lock_guard lock(state_->mutex);
      return std::exchange(state_->value, std::nullopt);
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace session
