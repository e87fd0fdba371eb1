#pragma once
// A result handed to a waiting coroutine exactly once, through a channel of one: by whoever does
// the work (an SSH connection's I/O thread, a resolver thread) or by the coroutine's cancellation,
// whichever comes first. A cancelled wait completes at once with operation_aborted; work that
// finishes later finds the completion taken and drops its result.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/handoff.h"

namespace ssh::detail {

template <class T>
class Completion {
 public:
  Completion() : channel_(core::detail::unused_executor(), 1) {}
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
    completion->async_receive(asio::bind_executor(core::detail::InlineExecutor{}, std::move(deliver)));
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

}  // namespace ssh::detail
