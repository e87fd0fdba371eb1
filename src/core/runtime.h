#pragma once
// The backend's threads: the async runtime (an io_context on N worker threads) for asynchronous
// commands and session tasks, a blocking pool for slow file and CPU work, and the one serial
// command thread that runs synchronous commands in arrival order.
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace core {

class Runtime {
 public:
  // threads = 0 picks max(2, hardware cores).
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
  asio::io_context& command_thread() { return commands_; }

  // Runs fn on the blocking pool and resumes the caller with its result (or exception).
  // Name the callable before the co_await (`auto job = [p] {...}; co_await rt.run_blocking(std::move(job));`):
  // g++ 12 destroys the captures of a lambda written inside a co_await expression twice.
  template <class F>
  auto run_blocking(F fn) -> asio::awaitable<decltype(fn())>;

  // Stops every thread and joins them (tests only; the app never shuts down in order).
  void stop();

 private:
  asio::io_context io_;
  asio::io_context commands_;
  asio::thread_pool blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> io_guard_;
  asio::executor_work_guard<asio::io_context::executor_type> commands_guard_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

template <class F>
auto Runtime::run_blocking(F fn) -> asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  auto ex = co_await asio::this_coro::executor;
  // Hop to the pool, run, hop back; exceptions travel through the awaitable.
  co_await asio::post(blocking_, asio::use_awaitable);
  if constexpr (std::is_void_v<R>) {
    std::exception_ptr error;
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    co_await asio::post(ex, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    std::exception_ptr error;
    try {
      result.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    co_await asio::post(ex, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace core
