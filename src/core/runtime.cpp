/*
 * Starts the io worker threads and the single command thread at construction, and stops and joins
 * them all once, on stop or destruction.
 */
#include "core/runtime.h"

#include <algorithm>

namespace core {

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : blocking_(blocking_threads),
      io_guard_(asio::make_work_guard(io_)),
      commands_guard_(asio::make_work_guard(commands_)) {
  // hardware_concurrency may return 0; the max keeps at least two io workers.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  threads_.emplace_back([this] { commands_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // Repeat calls, such as the destructor after stop, return here.
  if (stopped_) return;
  stopped_ = true;
  io_guard_.reset();
  commands_guard_.reset();
  io_.stop();
  commands_.stop();
  blocking_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
}

}  // namespace core
