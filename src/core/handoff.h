#pragma once
// The one hand-off between producers and consumers, awaited by coroutines and waited on by plain
// threads (the pty reader and writer, resolver and SSH I/O threads):
//
// - Handoff<T>: a bounded first-in first-out stream with back-pressure and an end.
// - OneShot<T>: a value handed over once; each side learns whether the other went away.
//
// Hand-written rather than on Asio's concurrent channel, which measured slower on every row of
// the hand-off benchmark when the two were compared (and Asio 1.22 leaves a buffered channel
// unbuffered after a cancelled receive).
//
// One mutex guards a ring of items and two lists of waiters. An operation that finds an item (or
// room) allocates nothing. One that has to wait links a node: on a blocked thread's stack, or one
// allocation holding a coroutine's handler (and, for send_until, its deadline timer). Each item
// added wakes one waiting receiver; each item taken moves the first waiting sender's item in and
// wakes that sender alone; close() and discard() wake everybody. A coroutine is resumed by a post
// to its own executor, never inside the thread that woke it, and its executor counts the wait as
// outstanding work.
//
// A woken receiver takes its item only when it runs: a receive cancelled at the moment an item
// arrives takes nothing, so the item stays for the next receive.
//
// A Handoff must outlive the operations waiting on it; destroying it ends them as discard() does.
//
// Pass named objects to these coroutines inside a co_await (`auto m = ...; co_await q.send(std::move(m))`),
// never temporaries: g++ 12 destroys a temporary argument of a co_awaited coroutine call twice.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace core {

using MonoTime = std::chrono::steady_clock::time_point;

namespace detail {

// Items in arrival order, in slots that grow to the capacity on demand and are then reused.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t limit) : limit_(limit) {}
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  // The caller keeps size() below the limit.
  void push(T&& value) {
    if (count_ == slots_.size()) grow();
    std::size_t at = head_ + count_;
    if (at >= slots_.size()) at -= slots_.size();
    slots_[at].emplace(std::move(value));
    ++count_;
  }
  T pop() {
    T value = std::move(*slots_[head_]);
    slots_[head_].reset();
    if (++head_ == slots_.size()) head_ = 0;
    --count_;
    return value;
  }
  // Hands every item over, so that they can be destroyed outside a lock.
  std::vector<std::optional<T>> take_all() {
    count_ = 0;
    head_ = 0;
    return std::exchange(slots_, {});
  }

 private:
  void grow() {
    std::size_t size = std::min(limit_, std::max<std::size_t>(slots_.size() * 2, 4));
    std::vector<std::optional<T>> bigger(std::max(size, count_ + 1));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::size_t limit_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// How a wait ended. Ready: a sender's item went in, or a receiver should look again (an item is
// there, or the end).
enum class WaitEnd : unsigned char { Pending, Ready, Closed, TimedOut, Cancelled };

// One suspended wait, linked into a hand-off's list of waiting senders or receivers.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  // Set under the hand-off's lock when the node leaves its list; a deadline timer reads it without.
  std::atomic<WaitEnd> end{WaitEnd::Pending};
  // A coroutine's, called after the lock is released; none for a blocked thread, which waits on
  // its hand-off's condition variable for `end`.
  void (*resume)(WaitNode*) = nullptr;
  // A waiting sender's item (a T), moved into the queue when room comes.
  void* item = nullptr;
  // A coroutine's cancellation came after its wake (guarded by the hand-off's lock).
  bool cancel_seen = false;

  bool pending() const { return end.load(std::memory_order_acquire) == WaitEnd::Pending; }
};

// Waiters in arrival order, linked through the nodes themselves.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  void push_back(WaitNode* n) {
    n->prev = tail_;
    n->next = nullptr;
    (tail_ ? tail_->next : head_) = n;
    tail_ = n;
  }
  void remove(WaitNode* n) {
    (n->prev ? n->prev->next : head_) = n->next;
    (n->next ? n->next->prev : tail_) = n->prev;
    n->prev = n->next = nullptr;
  }
  WaitNode* pop_front() {
    WaitNode* n = head_;
    if (n) remove(n);
    return n;
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Waits ended under the lock, made known once it is released: a coroutine is resumed; blocked
// threads are notified, so that a woken thread does not wake only to wait for the lock.
class Wakes {
 public:
  explicit Wakes(std::condition_variable& threads) : threads_(threads) {}
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() {
    while (WaitNode* n = first_) {
      first_ = n->next;
      n->resume(n);  // may free n
    }
    if (notify_) threads_.notify_all();
  }

  void add(WaitNode* n) {
    if (!n->resume) {
      notify_ = true;
      return;
    }
    n->next = first_;
    first_ = n;
  }

 private:
  std::condition_variable& threads_;
  WaitNode* first_ = nullptr;
  bool notify_ = false;
};

}  // namespace detail

// A first-in first-out stream of at most `capacity` items. Senders wait for room; receivers wait
// for items. close() ends it: later sends fail, so do the sends still waiting for room, and
// receivers get what is still queued, then nothing. discard() is close() that also drops what is
// queued (the receiving side went away). One receiver at a time; a cancelled wait throws
// operation_aborted and neither sends nor takes anything.
template <class T>
class Handoff {
 public:
  enum class SendResult { Sent, Closed, TimedOut };

  explicit Handoff(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)), ring_(capacity_) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  ~Handoff() { discard(); }

  // False when closed.
  asio::awaitable<bool> send(T value) {
    if (auto now = send_now(value)) co_return *now == SendResult::Sent;
    co_return co_await async_send(std::move(value), std::nullopt, asio::use_awaitable) == SendResult::Sent;
  }

  // As send, giving up at the deadline.
  asio::awaitable<SendResult> send_until(T value, MonoTime deadline) {
    if (auto now = send_now(value)) co_return *now;
    co_return co_await async_send(std::move(value), deadline, asio::use_awaitable);
  }

  // For plain threads. False when closed.
  bool send_blocking(T value) {
    detail::Wakes wakes(threads_);
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (ring_.size() < capacity_) {
      add_locked(std::move(value), wakes);
      return true;
    }
    detail::WaitNode node;
    node.item = &value;
    senders_.push_back(&node);
    threads_.wait(lock, [&] { return !node.pending(); });
    return node.end.load(std::memory_order_relaxed) == detail::WaitEnd::Ready;
  }

  // Without waiting, an item known to be the last: queued and the stream closed in one step. False
  // (the item dropped) when the stream is closed or full.
  bool send_last(T value) {
    detail::Wakes wakes(threads_);
    std::lock_guard lock(mutex_);
    if (closed_ || ring_.size() >= capacity_) return false;
    add_locked(std::move(value), wakes);
    shut_locked(wakes);
    return true;
  }

  // None when closed and empty.
  asio::awaitable<std::optional<T>> receive() {
    if (auto now = receive_now()) co_return std::move(*now);
    co_return co_await async_receive(asio::use_awaitable);
  }

  // For plain threads.
  std::optional<T> receive_blocking() {
    detail::Wakes wakes(threads_);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!ring_.empty()) return take_locked(wakes);
      if (closed_) return std::nullopt;
      detail::WaitNode node;
      receivers_.push_back(&node);
      threads_.wait(lock, [&] { return !node.pending(); });
    }
  }

  std::optional<T> try_receive() {
    if (auto now = receive_now()) return std::move(*now);
    return std::nullopt;
  }

  // Without waiting: Sent or Closed, or none when full (`value` is moved only when sent).
  std::optional<SendResult> try_send(T& value) { return send_now(value); }
  // Without waiting: an item, or the end (an empty optional inside); none when neither is there.
  std::optional<std::optional<T>> try_receive_or_end() { return receive_now(); }

  // The waiting forms as Asio operations. async_send completes with (error_code, SendResult),
  // async_receive with (error_code, optional<T>); the error is operation_aborted when the wait
  // was cancelled through the handler's cancellation slot.
  template <class Token>
  auto async_send(T value, std::optional<MonoTime> deadline, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, SendResult)>(
        [this](auto handler, T value, std::optional<MonoTime> deadline) {
          start_wait(new AsyncWait<decltype(handler), true>(this, std::move(handler), std::move(value)), deadline);
        },
        token, std::move(value), deadline);
  }
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
        [this](auto handler) {
          start_wait(new AsyncWait<decltype(handler), false>(this, std::move(handler), std::nullopt), std::nullopt);
        },
        token);
  }

  void close() { shut(false); }
  void discard() { shut(true); }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Items waiting to be received.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return ring_.size();
  }
  // Closed and nothing left to receive.
  bool is_finished() const {
    std::lock_guard lock(mutex_);
    return closed_ && ring_.empty();
  }
  // A receive would not wait: an item is there, or the end.
  bool ready() const {
    std::lock_guard lock(mutex_);
    return closed_ || !ring_.empty();
  }

 private:
  using WaitEnd = detail::WaitEnd;

  // A coroutine's (or any Asio handler's) wait: the handler and what it needs until it runs.
  template <class Handler, bool Sending>
  struct AsyncWait : detail::WaitNode {
    using Work = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                    asio::execution::outstanding_work.tracked))>;

    AsyncWait(Handoff* o, Handler h, std::optional<T> v)
        : owner(o),
          work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
          slot(asio::get_associated_cancellation_slot(h)),
          handler(std::move(h)),
          value(std::move(v)) {
      resume = &AsyncWait::posted;
      if (value) item = &*value;
    }

    static void posted(detail::WaitNode* n) {
      auto* self = static_cast<AsyncWait*>(n);
      Work executor = self->work;
      asio::post(executor, [self] {
        if (self->timer) self->timer->cancel();
        self->release();
      });
    }

    // The completion runs once both the wake and the deadline timer, if any, are done with the
    // node: whatever the handler does next (even destroy the hand-off) the timer never sees.
    void release() {
      if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) deliver();
    }

    void deliver() {
      std::error_code ec;
      std::optional<T> taken;
      WaitEnd how = end.load(std::memory_order_acquire);
      if constexpr (!Sending) {
        if (how == WaitEnd::Ready && !owner->take_for(this, taken)) return;  // waits again
        how = end.load(std::memory_order_relaxed);
      }
      if (how == WaitEnd::Cancelled) ec = asio::error::operation_aborted;
      if (slot.is_connected()) slot.clear();
      auto h = std::move(handler);
      auto keep_work = std::move(work);
      delete this;
      if constexpr (Sending) {
        SendResult result = how == WaitEnd::Ready      ? SendResult::Sent
                            : how == WaitEnd::TimedOut ? SendResult::TimedOut
                                                       : SendResult::Closed;
        std::move(h)(ec, result);
      } else {
        std::move(h)(ec, std::move(taken));
      }
    }

    Handoff* owner;
    Work work;
    asio::cancellation_slot slot;
    Handler handler;
    std::optional<T> value;
    std::optional<asio::steady_timer> timer;
    std::atomic<int> refs{1};
  };

  // Sent or Closed when known without waiting; `value` is moved only when sent.
  std::optional<SendResult> send_now(T& value) {
    detail::Wakes wakes(threads_);
    std::lock_guard lock(mutex_);
    if (closed_) return SendResult::Closed;
    if (ring_.size() >= capacity_) return std::nullopt;
    add_locked(std::move(value), wakes);
    return SendResult::Sent;
  }

  // An item, or the end (an empty optional inside), when either is there without waiting.
  std::optional<std::optional<T>> receive_now() {
    detail::Wakes wakes(threads_);
    std::lock_guard lock(mutex_);
    if (!ring_.empty()) return std::optional<std::optional<T>>(take_locked(wakes));
    if (closed_) return std::optional<std::optional<T>>(std::optional<T>());
    return std::nullopt;
  }

  template <class Wait>
  void start_wait(Wait* wait, std::optional<MonoTime> deadline) {
    // Armed before the node is linked: a wake may complete it on another thread at once, and the
    // completion clears the slot.
    if (wait->slot.is_connected())
      wait->slot.assign([wait](asio::cancellation_type) { wait->owner->end_wait(wait, WaitEnd::Cancelled); });
    detail::Wakes wakes(threads_);
    std::lock_guard lock(mutex_);
    if (wait->item) {
      if (closed_) return finish_locked(wait, WaitEnd::Closed, wakes);
      if (ring_.size() < capacity_) {
        add_locked(std::move(*wait->value), wakes);
        return finish_locked(wait, WaitEnd::Ready, wakes);
      }
      senders_.push_back(wait);
      if (deadline) {
        // Armed under the lock, as a wake cancels it from the waiter's executor.
        wait->timer.emplace(wait->work, *deadline);
        wait->refs.store(2, std::memory_order_relaxed);
        wait->timer->async_wait([wait](std::error_code ec) {
          if (!ec && wait->pending()) wait->owner->end_wait(wait, WaitEnd::TimedOut);
          wait->release();
        });
      }
    } else {
      if (!ring_.empty() || closed_) return finish_locked(wait, WaitEnd::Ready, wakes);
      receivers_.push_back(wait);
    }
  }

  // Ends a wait still in its list (by cancellation or its deadline); a wait already woken keeps
  // its wake, but a receiver then leaves the item to the next receive.
  void end_wait(detail::WaitNode* n, WaitEnd how) {
    detail::Wakes wakes(threads_);
    std::lock_guard lock(mutex_);
    if (n->pending()) {
      (n->item ? senders_ : receivers_).remove(n);
      finish_locked(n, how, wakes);
    } else if (how == WaitEnd::Cancelled) {
      n->cancel_seen = true;
    }
  }

  void finish_locked(detail::WaitNode* n, WaitEnd how, detail::Wakes& wakes) {
    n->end.store(how, std::memory_order_release);
    wakes.add(n);
  }

  void add_locked(T&& value, detail::Wakes& wakes) {
    ring_.push(std::move(value));
    if (auto* r = receivers_.pop_front()) finish_locked(r, WaitEnd::Ready, wakes);
  }

  // The front item; the first waiting sender's item takes its place.
  T take_locked(detail::Wakes& wakes) {
    T value = ring_.pop();
    if (auto* s = senders_.pop_front()) {
      ring_.push(std::move(*static_cast<T*>(s->item)));
      finish_locked(s, WaitEnd::Ready, wakes);
    }
    return value;
  }

  // A woken coroutine receive, on its own executor: takes the item (or finds the end) unless it
  // was cancelled meanwhile. False when somebody else took the item first: it waits again.
  template <class Wait>
  bool take_for(Wait* wait, std::optional<T>& taken) {
    detail::Wakes wakes(threads_);
    std::lock_guard lock(mutex_);
    if (wait->cancel_seen) {
      wait->end.store(WaitEnd::Cancelled, std::memory_order_relaxed);
      // Whoever woke it meant the item for a receiver: pass it on.
      if (!ring_.empty())
        if (auto* r = receivers_.pop_front()) finish_locked(r, WaitEnd::Ready, wakes);
      return true;
    }
    if (!ring_.empty()) {
      taken.emplace(take_locked(wakes));
      return true;
    }
    if (closed_) return true;
    wait->end.store(WaitEnd::Pending, std::memory_order_relaxed);
    wait->refs.store(1, std::memory_order_relaxed);
    receivers_.push_back(wait);
    return false;
  }

  void shut(bool drop) {
    std::vector<std::optional<T>> dropped;
    detail::Wakes wakes(threads_);
    std::lock_guard lock(mutex_);
    if (drop) dropped = ring_.take_all();
    shut_locked(wakes);
  }

  void shut_locked(detail::Wakes& wakes) {
    closed_ = true;
    while (auto* s = senders_.pop_front()) finish_locked(s, WaitEnd::Closed, wakes);
    // With the queue empty a waiting receiver has nothing to look at: it ends without touching
    // the hand-off, which may be on its way out.
    WaitEnd how = ring_.empty() ? WaitEnd::Closed : WaitEnd::Ready;
    while (auto* r = receivers_.pop_front()) finish_locked(r, how, wakes);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // Where blocked threads wait, each for its own node. Only one side can be waiting at a time (the
  // queue is full or empty), and the pty threads are one to a queue, so a notification normally
  // finds exactly the thread it is meant for.
  std::condition_variable threads_;
  detail::Ring<T> ring_;
  bool closed_ = false;
  detail::WaitList senders_;
  detail::WaitList receivers_;
};

// A value handed over once: a hand-off of one item that the sender closes. The receiver learns
// whether the sender sent or went away; the sender learns whether anybody still waits.
template <class T>
class OneShot {
  using Queue = Handoff<T>;

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        finish();
        queue_ = std::move(o.queue_);
      }
      return *this;
    }
    ~Sender() { finish(); }

    // False when the receiver is gone (the value is dropped) or a value was already sent.
    bool send(T value) {
      if (!queue_) return false;
      return std::exchange(queue_, nullptr)->send_last(std::move(value));
    }

   private:
    // Gone without sending: the receiver wakes with nothing.
    void finish() {
      if (queue_) std::exchange(queue_, nullptr)->close();
    }
    std::shared_ptr<Queue> queue_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        finish();
        queue_ = std::move(o.queue_);
      }
      return *this;
    }
    ~Receiver() { finish(); }

    // The value, or none when the sender went away without sending. A cancelled receive leaves
    // the value for the next one.
    asio::awaitable<std::optional<T>> receive() { return queue_->receive(); }
    std::optional<T> receive_blocking() { return queue_->receive_blocking(); }
    // Sent, or the sender gone.
    bool ready() const { return queue_->ready(); }

   private:
    void finish() {
      if (queue_) std::exchange(queue_, nullptr)->discard();
    }
    std::shared_ptr<Queue> queue_;
  };

  static std::pair<Sender, Receiver> make() {
    auto queue = std::make_shared<Queue>(1);
    return {Sender(queue), Receiver(queue)};
  }
};

}  // namespace core
