#pragma once
// An exec channel for one fixed remote command on a live SSH connection (the tmux list, server
// metrics): what a refused or failed exec request reads as.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.h"
#include "session/sync.h"
#include "ssh/channel.h"

namespace ssh {
class SshConnection;
class SshChannel;
}  // namespace ssh

namespace session {

// Opens a session channel and starts `command`. A server that refuses the exec request fails with
// `refused` alone; another failure of the request with the chain `request_context` over the
// library's text; a failure to open the channel with the library's error.
asio::awaitable<std::shared_ptr<ssh::SshChannel>> open_exec_channel(std::shared_ptr<ssh::SshConnection> connection,
                                                                    std::string command, const char* refused,
                                                                    const char* request_context);

// How a fixed remote command run under one deadline fails, beyond its own errors.
struct ExecRun {
  std::string command;
  const char* refused = "";          // the server refused the exec request
  const char* request_context = "";  // over another failure of the request
  const char* session_closed = "";   // the session left the table first
  core::Error open_timed_out;        // the deadline passed before the channel was open
  core::Error collect_timed_out;     // ... before `collect` finished
};

namespace detail {

template <class T>
asio::awaitable<T> race_exec(std::shared_ptr<ssh::SshConnection> connection, ExecRun run, Latch closed,
                             std::chrono::steady_clock::duration limit,
                             std::function<asio::awaitable<T>(std::shared_ptr<ssh::SshChannel>)> collect) {
  auto executor = co_await asio::this_coro::executor;
  auto opened = std::make_shared<std::shared_ptr<ssh::SshChannel>>();
  auto open_and_collect = [](std::shared_ptr<ssh::SshConnection> connection, ExecRun run,
                             std::shared_ptr<std::shared_ptr<ssh::SshChannel>> opened,
                             std::function<asio::awaitable<T>(std::shared_ptr<ssh::SshChannel>)> collect)
      -> asio::awaitable<T> {
    auto opening = open_exec_channel(std::move(connection), run.command, run.refused, run.request_context);
    auto channel = co_await std::move(opening);
    *opened = channel;
    co_return co_await collect(channel);
  };
  asio::steady_timer timer(executor, limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, open_and_collect(connection, run, opened, collect), asio::experimental::deferred),
      asio::co_spawn(executor, closed.wait(), asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  auto first = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, error, value, closed_error, timer_error] = co_await std::move(first);
  (void)closed_error;
  // The channel is only for this command.
  if (*opened) (*opened)->close();
  switch (order[0]) {
    case 0:
      if (error) std::rethrow_exception(error);
      co_return std::move(value);
    case 1:
      throw core::Error(run.session_closed);
    default:
      if (timer_error) throw std::system_error(timer_error);  // cancelled from outside
      if (*opened) throw run.collect_timed_out;
      throw run.open_timed_out;
  }
}

}  // namespace detail

// Opens an exec channel for the command and hands it to `collect`, all under one deadline and
// racing the session's removal (either may win when both are ready). The channel is closed at the
// end whatever the outcome. T must be default-constructible.
template <class T>
asio::awaitable<T> run_exec_command(std::shared_ptr<ssh::SshConnection> connection, ExecRun run, Latch closed,
                                    std::chrono::steady_clock::duration limit,
                                    std::function<asio::awaitable<T>(std::shared_ptr<ssh::SshChannel>)> collect) {
  // The race and its timer share a strand of their own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::race_exec<T>(std::move(connection), std::move(run), std::move(closed), limit, std::move(collect));
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

}  // namespace session
