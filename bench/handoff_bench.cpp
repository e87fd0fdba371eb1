// The hand-off between producers and consumers (core::Handoff, core::OneShot and ssh's completion
// on them), set beside what plain threads would use instead: a bounded deque under a mutex and two
// condition variables, and std::promise / std::future.
//   - items per second through a queue of 256 from a plain thread to a coroutine (the pty reader),
//     from a coroutine to a plain thread (the pty writer), and between two coroutines on a
//     two-thread runtime (the SSH terminal's input), each against the plain queue between two
//     threads;
//   - the round trip of a value handed back once by a worker thread to a waiting coroutine (a
//     prompt answer, an SSH step's result), median and p99, against a thread waiting on a future.
// Both sides run interleaved, nine rounds; the figure is the median round, the spread its range.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "bench_report.h"
#include "core/handoff.h"
#include "ssh/completion.h"

namespace {

using Clock = std::chrono::steady_clock;
using Item = std::vector<std::uint8_t>;

constexpr std::size_t kCapacity = 256;
constexpr int kItems = 200000;
constexpr int kRoundTrips = 20000;
constexpr int kRounds = 9;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs the io_context on `threads` threads until it runs out of work.
void run(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

// What two plain threads would hand items through: a bounded deque, one mutex, two condition
// variables.
class PlainQueue {
 public:
  void send(Item item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < kCapacity; });
    items_.push_back(std::move(item));
    not_empty_.notify_one();
  }
  std::optional<Item> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Item> items_;
  bool closed_ = false;
};

double plain_thread_to_thread() {
  PlainQueue queue;
  int got = 0;
  auto t0 = Clock::now();
  std::thread consumer([&] {
    while (auto item = queue.receive()) ++got;
  });
  for (int i = 0; i < kItems; ++i) queue.send(Item(64));
  queue.close();
  consumer.join();
  return got / seconds_since(t0);
}

// ---- queue throughput through core::Handoff --------------------------------------------------

asio::awaitable<void> produce(core::Handoff<Item>& queue) {
  for (int i = 0; i < kItems; ++i) {
    Item item(64);
    if (!co_await queue.send(std::move(item))) break;
  }
  queue.close();
}

asio::awaitable<void> consume(core::Handoff<Item>& queue, int& got) {
  while (auto item = co_await queue.receive()) ++got;
}

double thread_to_coroutine() {
  core::Handoff<Item> queue(kCapacity);
  asio::io_context io;
  int got = 0;
  auto t0 = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      Item item(64);
      if (!queue.send_blocking(std::move(item))) break;
    }
    queue.close();
  });
  asio::co_spawn(
      io,
      consume(queue, got),
      asio::detached);
  run(io, 1);
  producer.join();
  return got / seconds_since(t0);
}

double coroutine_to_thread() {
  core::Handoff<Item> queue(kCapacity);
  asio::io_context io;
  int got = 0;
  auto t0 = Clock::now();
  std::thread consumer([&] {
    while (auto item = queue.receive_blocking()) ++got;
  });
  asio::co_spawn(
      io,
      produce(queue),
      asio::detached);
  run(io, 1);
  consumer.join();
  return got / seconds_since(t0);
}

double coroutine_to_coroutine() {
  core::Handoff<Item> queue(kCapacity);
  asio::io_context io;
  int got = 0;
  auto t0 = Clock::now();
  asio::co_spawn(
      asio::make_strand(io),
      produce(queue),
      asio::detached);
  asio::co_spawn(
      asio::make_strand(io),
      consume(queue, got),
      asio::detached);
  run(io, 2);
  return got / seconds_since(t0);
}

// ---- round trips: a worker thread hands one value back per request ---------------------------

class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Latencies {
  double median_us = 0;
  double p99_us = 0;
};

Latencies summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Times `once` (one value handed back by the worker) kRoundTrips times in a coroutine.
Latencies round_trips(const std::function<asio::awaitable<void>(int)>& once) {
  asio::io_context io;
  std::vector<double> us;
  us.reserve(kRoundTrips);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRoundTrips; ++i) {
          auto t0 = Clock::now();
          co_await once(i);
          us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      },
      asio::detached);
  run(io, 1);
  return summarise(us);
}

Latencies one_shot_round_trip(Worker& worker) {
  return round_trips([&worker](int i) -> asio::awaitable<void> {
    auto [sender, receiver] = core::OneShot<int>::make();
    auto shared = std::make_shared<core::OneShot<int>::Sender>(std::move(sender));
    worker.submit([shared, i] { shared->send(i); });
    co_await receiver.receive();
  });
}

// The completion an SSH step or a resolver hands back.
Latencies completion_round_trip(Worker& worker) {
  return round_trips([&worker](int i) -> asio::awaitable<void> {
    co_await ssh::detail::await_completion<int>([&worker, i](ssh::detail::CompletionPtr<int> done) {
      worker.submit([done, i] { done->succeed(i); });
    });
  });
}

// A plain thread waiting on a future the worker fulfils.
Latencies future_round_trip(Worker& worker) {
  std::vector<double> us;
  us.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    auto t0 = Clock::now();
    auto promise = std::make_shared<std::promise<int>>();
    auto future = promise->get_future();
    worker.submit([promise, i] { promise->set_value(i); });
    future.get();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return summarise(us);
}

void row(const std::string& name, const char* unit, const std::vector<double>& ours, const std::vector<double>& plain,
         const std::string& note, const bench::Target& target, const std::string& load_at_start) {
  bench::report(name, bench::median(ours), unit, bench::median(plain),
                note + "; median of rounds, range in " + unit + ": ours " + bench::spread(ours) + ", plain " +
                    bench::spread(plain),
                target, load_at_start);
}

// At least half the plain queue's rate: a coroutine is woken by a post to its executor where a
// thread is woken by a futex, so ours may trail the bare queue; far behind it, the hand-off would
// be what slows a pty down.
const bench::Target kThroughputTarget = bench::Target::ratio_at_least(0.5);
// A value handed back to a coroutine costs at most half as much again as one a thread waits for.
const bench::Target kRoundTripTarget = bench::Target::ratio_at_most(1.5);

void throughput_row(const std::string& name, double (*ours)(), const std::string& note) {
  std::vector<double> a, b;
  const std::string load = bench::load_average();
  for (int r = 0; r < kRounds; ++r) {
    b.push_back(plain_thread_to_thread() / 1e3);
    a.push_back(ours() / 1e3);
  }
  row(name, "kitems/s", a, b, note + "; baseline: the plain queue between two threads", kThroughputTarget, load);
}

}  // namespace

int main() {
  throughput_row("handoff_thread_to_coroutine_256", thread_to_coroutine, "pty reader to its task");
  throughput_row("handoff_coroutine_to_thread_256", coroutine_to_thread, "control queue to the pty writer");
  throughput_row("handoff_coroutine_to_coroutine_256", coroutine_to_coroutine, "two strands on two threads");

  Worker worker;
  std::vector<double> one_med, one_p99, comp_med, comp_p99, fut_med, fut_p99;
  const std::string load = bench::load_average();
  for (int r = 0; r < kRounds; ++r) {
    const Latencies fut = future_round_trip(worker);
    const Latencies one = one_shot_round_trip(worker);
    const Latencies comp = completion_round_trip(worker);
    fut_med.push_back(fut.median_us);
    fut_p99.push_back(fut.p99_us);
    one_med.push_back(one.median_us);
    one_p99.push_back(one.p99_us);
    comp_med.push_back(comp.median_us);
    comp_p99.push_back(comp.p99_us);
  }
  const std::string base = "baseline: a thread waiting on a std::future the worker fulfils";
  const std::string one_shot = "one value handed back by a worker thread; " + base;
  const std::string completion = "ssh's completion; " + base;
  row("handoff_one_shot_round_trip_median", "us", one_med, fut_med, one_shot, kRoundTripTarget, load);
  row("handoff_one_shot_round_trip_p99", "us", one_p99, fut_p99, one_shot, kRoundTripTarget, load);
  row("handoff_completion_round_trip_median", "us", comp_med, fut_med, completion, kRoundTripTarget, load);
  row("handoff_completion_round_trip_p99", "us", comp_p99, fut_p99, completion, kRoundTripTarget, load);
  return 0;
}
