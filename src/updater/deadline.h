#pragma once
// Runs an operation under a time limit: the timer is raced with the operation, so when it fires
// the operation is cancelled (its sockets close as it unwinds) and the caller's message is thrown
// over "deadline has elapsed".
//
// The race, the operation and the timer run on a strand of their own: on the runtime's threads
// Asio's parallel group may still be cancelling the losing branch (the timer) on one thread while
// the group's completion has resumed the waiting coroutine on another, which frees the timer.
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.h"

namespace updater {

inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

namespace detail {

// The race itself; runs on a strand of its own (see within).
template <class T>
asio::awaitable<T> race_deadline(std::chrono::milliseconds limit, asio::awaitable<T> operation, std::string message) {
  using namespace asio::experimental::awaitable_operators;
  // `||` waits for the first *successful* branch, so a failure of the operation is carried out as
  // a value; otherwise the race would wait for the timer.
  struct Outcome {
    std::exception_ptr error;
    std::optional<T> value;
  };
  auto guarded = [](asio::awaitable<T> op) -> asio::awaitable<Outcome> {
    try {
      T value = co_await std::move(op);
      co_return Outcome{nullptr, std::move(value)};
    } catch (...) {
      co_return Outcome{std::current_exception(), std::nullopt};
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto branch = guarded(std::move(operation));
  auto alarm = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(branch) || std::move(alarm));
  if (first.index() == 1) throw core::Error(kDeadlineElapsed).context(std::move(message));
  Outcome& outcome = std::get<0>(first);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

}  // namespace detail

template <class T>
asio::awaitable<T> within(std::chrono::milliseconds limit, asio::awaitable<T> operation, std::string message) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::race_deadline(limit, std::move(operation), std::move(message));
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

}  // namespace updater
