#pragma once
// Racing an operation against a time-out. The time-out cancels the operation, which then releases
// what it opened. An operation that still finished (its result was already on its way when the
// time ran out) gives its result: nothing it took is dropped, so operations that take nothing when
// cancelled (SshChannel::read) lose no data in a race. An outer cancellation reaches both and ends
// the race with operation_aborted.
//
// (Asio's `a || b` waits for the first *success*, so an operation that fails early would only be
// noticed when the timer fires; hence a parallel group that waits for the first to finish. The
// race, both racers and the group's completion run on one strand of their own: on a
// multi-threaded io_context Asio's parallel group would otherwise let the waiting coroutine resume
// and free the timer while the group is still cancelling it on another thread.)
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ssh/completion.h"

namespace ssh {

namespace detail {

// A timer that ended first with an error was cancelled from outside: the race is cancelled.
inline void rethrow_if_cancelled(const std::error_code& timer_error) {
  if (timer_error) throw std::system_error(timer_error);
}

// The race itself; runs on a strand of its own (see within).
template <class T>
asio::awaitable<std::optional<T>> race_timer(std::chrono::steady_clock::duration limit, asio::awaitable<T> operation) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  auto [order, error, value, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!error) co_return std::optional<T>(std::move(value));
  if (order[0] == 0 || !is_operation_aborted(error)) std::rethrow_exception(error);
  rethrow_if_cancelled(timer_error);
  co_return std::nullopt;
}

inline asio::awaitable<bool> race_timer(std::chrono::steady_clock::duration limit, asio::awaitable<void> operation) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  auto [order, error, timer_error] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!error) co_return true;
  if (order[0] == 0 || !is_operation_aborted(error)) std::rethrow_exception(error);
  rethrow_if_cancelled(timer_error);
  co_return false;
}

}  // namespace detail

// The operation's value, or none when the time ran out first. T must be default-constructible.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> operation) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::race_timer(limit, std::move(operation));
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

// True when the operation finished, false when the time ran out first.
inline asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, asio::awaitable<void> operation) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::race_timer(limit, std::move(operation));
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

}  // namespace ssh
