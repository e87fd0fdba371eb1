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

// Runs fn on `context` (a thread pool or an io_context) and resumes the caller on its own executor
// with fn's result (or exception).
template <class Context, class F>
auto run_on(Context& context, F fn) -> asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Value> result;
  std::exception_ptr error;
  // A coroutine resumes on its own executor whatever it awaited, so the job cannot simply be awaited
  // on the other context: it is posted there, and that context hands completion back to the
  // coroutine's executor.
  auto initiate = [&](auto handler) {
    asio::post(context, [&, handler = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.emplace(true);
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

template <class F>
auto Runtime::run_blocking(F fn) -> asio::awaitable<decltype(fn())> {
  return run_on(blocking_, std::move(fn));
}

}  // namespace core
