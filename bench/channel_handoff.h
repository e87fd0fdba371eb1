#pragma once
// Asio's concurrent channel as the hand-off, kept in bench/ only as a comparison for handoff_bench:
// the bounded queue, one-shot and SSH completion as they were built on it, with the two things
// Asio 1.22 needed (a wake message for a cancelled receive, and a context of its own, never run,
// for the channels' service). core::Handoff is hand-written because this measured slower.
//
// Pass named objects to these coroutines inside a co_await, never temporaries (g++ 12).
#include <exception>
#include <functional>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace channel {

using MonoTime = std::chrono::steady_clock::time_point;

namespace detail {

// Runs a completion at once in the thread that completes the operation. A plain thread's wait
// only records the result and wakes that thread, which is safe anywhere and cheaper than the hop
// through a thread pool that `use_future` makes for every completion.
struct InlineExecutor {
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  InlineExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return *this; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }
  bool operator==(const InlineExecutor&) const noexcept { return true; }
  bool operator!=(const InlineExecutor&) const noexcept { return false; }
};

// One blocked thread's wait for one channel operation. Lives on that thread's stack: the
// completion touches it only under its lock, and the thread leaves only after the completion.
template <class... Args>
struct BlockingWait {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::tuple<Args...>> result;

  struct Handler {
    BlockingWait* wait;
    using executor_type = InlineExecutor;
    executor_type get_executor() const noexcept { return {}; }
    void operator()(Args... args) const {
      std::lock_guard lock(wait->mutex);
      wait->result.emplace(std::move(args)...);
      wait->cv.notify_one();
    }
  };
  Handler handler() { return Handler{this}; }

  std::tuple<Args...> get() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
  }
};

// Where the channels' Asio service lives. A context that is never run: the system executor would
// do as well but starts a pool of threads on first use. Never destroyed, so that a channel
// released late in the process's exit still finds its service.
inline asio::any_io_executor unused_executor() {
  static asio::io_context* const home = new asio::io_context;
  return home->get_executor();
}

}  // namespace detail

// A first-in first-out stream of at most `capacity` items. Senders wait for room; receivers wait
// for items. close() ends it: later sends fail, and receivers get what is still queued, then
// nothing. discard() is close() that also drops what is queued and fails the senders still
// waiting (the receiving side went away). One receiver at a time.
template <class T>
class Handoff {
  // An item; the end (neither item nor wake), queued by close() behind what is already there; or
  // a wake for a receive that is being cancelled.
  struct Message {
    std::optional<T> item;
    bool wake = false;
  };
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, Message)>;

 public:
  enum class SendResult { Sent, Closed, TimedOut };

  explicit Handoff(std::size_t capacity) : channel_(detail::unused_executor(), capacity) {}
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  ~Handoff() { discard(); }

  // False when closed.
  asio::awaitable<bool> send(T value) {
    // Only a full queue suspends: a channel send always completes through the executor.
    if (auto early = try_send(value)) co_return *early == SendResult::Sent;
    auto [ec] = co_await async_send(std::move(value), asio::experimental::as_tuple(asio::use_awaitable));
    co_return sent(ec);
  }

  // As send, giving up at the deadline.
  asio::awaitable<SendResult> send_until(T value, MonoTime deadline) {
    if (auto early = try_send(value)) co_return *early;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The group's handlers carry no executor of their own: the send completes on this coroutine's.
    auto group = asio::experimental::make_parallel_group(
        async_send(std::move(value), asio::experimental::deferred, timer.get_executor()),
        timer.async_wait(asio::experimental::deferred));
    auto [order, send_ec, timer_ec] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    // A send that completed while the timer won still counts.
    if (sent(send_ec)) co_return SendResult::Sent;
    if (is_closed()) co_return SendResult::Closed;
    co_return SendResult::TimedOut;
  }

  // For plain threads. False when closed.
  bool send_blocking(T value) {
    if (auto early = try_send(value)) return *early == SendResult::Sent;
    detail::BlockingWait<std::error_code> wait;
    async_send(std::move(value), wait.handler());
    auto [ec] = wait.get();
    return sent(ec);
  }

  // None when closed and empty. Cancellation throws operation_aborted and takes nothing.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto early = receive_without_waiting()) co_return std::move(*early);
      auto [ec, message] = co_await async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (!message.wake) co_return received(ec, std::move(message));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
      // A wake meant for an earlier receive that got an item first.
    }
  }

  std::optional<T> receive_blocking() {
    for (;;) {
      if (auto early = receive_without_waiting()) return std::move(*early);
      detail::BlockingWait<std::error_code, Message> wait;
      channel_.async_receive(wait.handler());
      auto [ec, message] = wait.get();
      if (!message.wake) return received(ec, std::move(message));
    }
  }

  std::optional<T> try_receive() {
    if (auto early = receive_without_waiting()) return std::move(*early);
    return std::nullopt;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_.exchange(true)) return;
    }
    // When the queue is full the end is not queued: a receiver then finds the queue closed and
    // empty after the last item (see receive_without_waiting).
    channel_.try_send(std::error_code{}, Message{});
  }

  void discard() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    // No send starts after the flag (they start under the lock), so cancelling fails every
    // sender still waiting and closing drops what is queued.
    channel_.cancel();
    channel_.close();
    finished_ = true;
    queued_ = 0;
  }

  bool is_closed() const { return closed_.load(); }
  // Items waiting to be received. A sender counts its item once its send completed, so the figure
  // can trail for a moment; it is for watching a queue fill, not for deciding anything.
  std::size_t size() const {
    auto n = queued_.load();
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Closed and nothing left to receive.
  bool is_finished() const {
    if (finished_) return true;
    return is_closed() && !channel_.ready();
  }

 private:
  bool sent(const std::error_code& ec) {
    if (ec) return false;
    ++queued_;
    return true;
  }

  // Sent or Closed when that is known without waiting.
  std::optional<SendResult> try_send(T& value) {
    if (closed_.load(std::memory_order_relaxed)) return SendResult::Closed;
    std::lock_guard lock(mutex_);
    if (closed_) return SendResult::Closed;
    // The channel moves the message only when it takes it.
    Message message{std::move(value)};
    if (channel_.try_send(std::error_code{}, std::move(message))) {
      ++queued_;
      return SendResult::Sent;
    }
    value = std::move(*message.item);
    return std::nullopt;
  }

  // Starts a send under the lock that close() and discard() take, so none starts after them.
  // A handler without an executor of its own completes on `fallback` (never on the channel's).
  template <class Token>
  auto async_send(T value, Token&& token, asio::any_io_executor fallback = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, fallback](auto handler, T value) {
          std::lock_guard lock(mutex_);
          if (closed_) {
            auto executor = asio::get_associated_executor(handler, fallback ? fallback : channel_.get_executor());
            asio::post(executor, [handler = std::move(handler)]() mutable {
              handler(asio::experimental::error::channel_closed);
            });
            return;
          }
          if (fallback) {
            auto executor = asio::get_associated_executor(handler, fallback);
            channel_.async_send(std::error_code{}, Message{std::move(value)},
                                asio::bind_executor(executor, std::move(handler)));
          } else {
            channel_.async_send(std::error_code{}, Message{std::move(value)}, std::move(handler));
          }
        },
        token, std::move(value));
  }

  // A cancelled receive is woken by a wake message rather than by the channel's own cancellation:
  // Asio 1.22 leaves a buffered channel that had a receive cancelled taking no more items into
  // its buffer (every send then waits for a receiver), which would undo the capacity.
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Message)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type) {
              Message wake;
              wake.wake = true;
              channel_.try_send(std::error_code{}, std::move(wake));
            });
          }
          channel_.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        },
        token);
  }

  // An item, or the end (an empty optional inside), when either is there without waiting;
  // nothing when the receiver has to wait.
  std::optional<std::optional<T>> receive_without_waiting() {
    if (finished_) return std::optional<T>();
    std::optional<std::optional<T>> out;
    bool woken = true;
    while (!out && woken) {
      woken = false;
      channel_.try_receive([&](std::error_code ec, Message message) {
        if (message.wake) woken = true;  // meant for a receive that got an item first
        else out = received(ec, std::move(message));
      });
    }
    if (out) return out;
    // Closed while full: the end was never queued, and nothing is left.
    if (closed_.load() && !channel_.ready()) {
      finished_ = true;
      return std::optional<T>();
    }
    return std::nullopt;
  }

  std::optional<T> received(const std::error_code& ec, Message message) {
    if (!ec && message.item) {
      --queued_;
      return std::move(message.item);
    }
    if (ec == asio::experimental::error::channel_cancelled && !is_closed())
      throw std::system_error(asio::error::operation_aborted);
    // The end: later receives return at once.
    finished_ = true;
    channel_.close();
    return std::nullopt;
  }

  // Orders the start of every send before the flag that close() and discard() raise.
  mutable std::mutex mutex_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::ptrdiff_t> queued_{0};
  Channel channel_;
};

// A value handed over once. The receiver learns whether the sender sent or went away; the sender
// learns whether anybody still waits.
template <class T>
class OneShot {
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, T)>;

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        finish();
        channel_ = std::move(o.channel_);
      }
      return *this;
    }
    ~Sender() { finish(); }

    // False when the receiver is gone (the value is dropped) or a value was already sent.
    bool send(T value) {
      if (!channel_) return false;
      auto channel = std::move(channel_);
      return channel->try_send(std::error_code{}, std::move(value));
    }

   private:
    // Gone without sending: the receiver wakes with nothing.
    void finish() {
      if (channel_) std::exchange(channel_, nullptr)->close();
    }
    std::shared_ptr<Channel> channel_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Channel> c) : channel_(std::move(c)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        if (channel_) channel_->close();
        channel_ = std::move(o.channel_);
      }
      return *this;
    }
    ~Receiver() {
      if (channel_) channel_->close();
    }

    // The value, or none when the sender went away without sending. A cancelled receive gives
    // the value up: a later send finds nobody waiting (the channel takes no more into its buffer).
    asio::awaitable<std::optional<T>> receive() {
      auto [ec, value] = co_await channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      co_return received(ec, std::move(value));
    }
    std::optional<T> receive_blocking() {
      detail::BlockingWait<std::error_code, T> wait;
      channel_->async_receive(wait.handler());
      auto [ec, value] = wait.get();
      return received(ec, std::move(value));
    }
    // Sent, or the sender gone.
    bool ready() const { return channel_->ready() || !channel_->is_open(); }

   private:
    static std::optional<T> received(const std::error_code& ec, T value) {
      if (!ec) return std::optional<T>(std::move(value));
      if (ec == asio::experimental::error::channel_cancelled) throw std::system_error(asio::error::operation_aborted);
      return std::nullopt;
    }
    std::shared_ptr<Channel> channel_;
  };

  static std::pair<Sender, Receiver> make() {
    auto channel = std::make_shared<Channel>(detail::unused_executor(), 1);
    return {Sender(channel), Receiver(channel)};
  }
};

template <class T>
class Completion {
 public:
  Completion() : channel_(detail::unused_executor(), 1) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // True when this call completed it; false when it was already completed (or cancelled).
  bool complete(std::exception_ptr error, std::optional<T> value) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
    }
    // The channel holds one result and this is the only one sent: it always fits.
    channel_.try_send(std::error_code{}, std::move(error), std::move(value));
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

  // The waiter's end. A completion dropped unfinished ends the wait with channel_cancelled.
  template <class Handler>
  void async_receive(Handler&& handler) {
    channel_.async_receive(std::forward<Handler>(handler));
  }

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  bool cancel_requested_ = false;
  asio::experimental::concurrent_channel<void(std::error_code, std::exception_ptr, std::optional<T>)> channel_;
};

template <class T>
using CompletionPtr = std::shared_ptr<Completion<T>>;

inline std::exception_ptr operation_aborted() {
  return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

template <class T>
struct CompletionInitiation {
  std::function<void(CompletionPtr<T>)> start;
  std::function<void(const CompletionPtr<T>&)> cancel;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto completion = std::make_shared<Completion<T>>();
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
    // The result leaves the channel at once on the completing thread and is posted from there
    // with tracked work: the handler and the work are moved into the posted function, so nothing
    // of them is released on the completing thread (the io_context may be gone once the handler
    // has run), and the caller's io_context keeps running while the result is outstanding.
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    auto deliver = [handler = std::move(handler), executor, work = std::move(work)](
                       std::error_code ec, std::exception_ptr error, std::optional<T> value) mutable {
      if (ec) error = operation_aborted();  // dropped by the work without a result
      asio::post(executor, [handler = std::move(handler), work = std::move(work), error = std::move(error),
                            value = std::move(value)]() mutable {
        handler(std::move(error), value ? std::move(*value) : T{});
      });
    };
    completion->async_receive(asio::bind_executor(detail::InlineExecutor{}, std::move(deliver)));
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

}  // namespace channel
