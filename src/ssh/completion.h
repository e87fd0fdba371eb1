#pragma once
// A result handed to a waiting coroutine exactly once, through a hand-off of one item: by whoever
// does the work (an SSH connection's I/O thread, a resolver thread) or by the coroutine's
// cancellation, whichever comes first. A cancelled wait completes at once with operation_aborted;
// work that finishes later finds the completion taken and drops its result.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/handoff.h"

namespace ssh::detail {

template <class T>
class Completion {
 public:
  struct Outcome {
    std::exception_ptr error;
    std::optional<T> value;
  };
  using Result = core::Handoff<Outcome>;

  explicit Completion(std::shared_ptr<Result> result) : result_(std::move(result)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  // Dropped unfinished: the wait ends with operation_aborted instead of hanging.
  ~Completion() {
    if (result_) result_->close();
  }

  // True when this call completed it; false when it was already completed (or cancelled).
  bool complete(std::exception_ptr error, std::optional<T> value) {
    std::shared_ptr<Result> result;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      result = std::move(result_);
    }
    result->send_last(Outcome{std::move(error), std::move(value)});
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
  std::shared_ptr<Result> result_;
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
    using Outcome = typename Completion<T>::Outcome;
    auto result = std::make_shared<typename Completion<T>::Result>(1);
    auto completion = std::make_shared<Completion<T>>(result);
    auto slot = asio::get_associated_cancellation_slot(handler);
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
    // The wait for the result carries no cancellation slot of its own: cancelling completes the
    // completion (above), which ends the wait like any result.
    auto executor = asio::get_associated_executor(handler);
    auto& queue = *result;
    queue.async_receive(asio::bind_executor(
        executor, [handler = std::move(handler), result = std::move(result)](std::error_code,
                                                                             std::optional<Outcome> outcome) mutable {
          if (!outcome) return handler(operation_aborted(), T{});  // dropped by the work without a result
          handler(std::move(outcome->error), outcome->value ? std::move(*outcome->value) : T{});
        }));
    // Once `start` hands the completion over, the work may finish it on another thread, and the
    // waiting coroutine may resume and free this initiation before `start` returns: run a copy
    // that lives on this stack.
    auto run = std::move(start);
    run(std::move(completion));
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
