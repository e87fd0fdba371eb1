#pragma once
// The hand-offs the channel-based core::Handoff and core::OneShot replaced, kept only as the
// baseline of handoff_bench: a bounded queue and a one-shot built on session::Latch with their own
// wait lists, and the completion an SSH step handed back through a posted function.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "session/sync.h"

namespace legacy {

using session::Latch;
using session::MonoTime;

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

template <class T>
class Completion {
 public:
  using Deliver = std::function<void(std::exception_ptr, std::optional<T>)>;
  explicit Completion(Deliver deliver) : deliver_(std::move(deliver)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // True when this call completed it; false when it was already completed (or cancelled).
  bool complete(std::exception_ptr error, std::optional<T> value) {
    Deliver deliver;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      deliver = std::move(deliver_);
    }
    deliver(std::move(error), std::move(value));
    return true;
  }
  bool succeed(T value) { return complete(nullptr, std::optional<T>(std::move(value))); }
  bool fail(std::exception_ptr error) { return complete(std::move(error), std::nullopt); }

  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Set by the waiter's cancellation before its cancel handler runs, so that work registering
  // the completion after that moment sees it and gives up.
  void request_cancel() {
    std::lock_guard lock(mutex_);
    cancel_requested_ = true;
  }
  bool cancel_requested() const {
    std::lock_guard lock(mutex_);
    return cancel_requested_;
  }

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  bool cancel_requested_ = false;
  Deliver deliver_;
};

template <class T>
using CompletionPtr = std::shared_ptr<Completion<T>>;

inline std::exception_ptr operation_aborted() {
  return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

inline bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

template <class T>
struct CompletionInitiation {
  std::function<void(CompletionPtr<T>)> start;
  std::function<void(const CompletionPtr<T>&)> cancel;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    // Tracked work keeps the caller's io_context running while the result is outstanding. The
    // delivery moves it and the handler into the posted function, so that nothing of them is
    // released on the delivering thread (the io_context may be gone once the handler has run).
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto completion = std::make_shared<Completion<T>>(
        [shared, executor, work](std::exception_ptr error, std::optional<T> value) mutable {
          asio::post(executor, [handler = std::move(shared), work = std::move(work), error = std::move(error),
                                value = std::move(value)]() mutable {
            (*handler)(std::move(error), value ? std::move(*value) : T{});
          });
        });
    if (slot.is_connected()) {
      std::weak_ptr<Completion<T>> weak = completion;
      slot.assign([weak, cancel = cancel](asio::cancellation_type) {
        auto c = weak.lock();
        if (!c) return;
        c->request_cancel();
        if (cancel) cancel(c);
        else c->fail(operation_aborted());
      });
    }
    start(std::move(completion));
  }
};

// Suspends the calling coroutine until the completion made here is completed. `start` receives the
// completion and hands it to whoever does the work. When the caller is cancelled, `cancel` runs
// (on the canceller's thread); it must complete the completion unless the work has already taken
// it for itself. Without `cancel` the completion fails at once with operation_aborted. T must be
// default-constructible.
//
// GCC 12 destroys brace-initialised temporaries of a co_await expression twice (lambdas with
// captures among them): callers bind `start` and `cancel` to named variables before co_await.
template <class T>
asio::awaitable<T> await_completion(std::function<void(CompletionPtr<T>)> start,
                                    std::function<void(const CompletionPtr<T>&)> cancel = {}) {
  CompletionInitiation<T> initiation{std::move(start), std::move(cancel)};
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(std::move(initiation),
                                                                                           asio::use_awaitable);
}

}  // namespace legacy
