// The hand-off between producers and consumers, three ways side by side in one run: core::Handoff /
// core::OneShot and ssh's completion on them (hand-written, one lock, intrusive waiters); the
// hand-written queue, one-shot and completion they replaced (bench/legacy_handoff.h); and the same
// three on Asio's concurrent channel (bench/channel_handoff.h), which was measured slower:
//   - items per second through a queue of 256 from a plain thread to a coroutine (the pty reader),
//     from a coroutine to a plain thread (the pty writer), and between two coroutines on a
//     two-thread runtime (the SSH terminal's input);
//   - the round trip of a value handed back once by a worker thread to a waiting coroutine (a
//     prompt answer, an SSH step's result), median and p99.
// The three run interleaved, nine rounds; the figure is the median round, the spread its range
// (on a loaded machine the best rounds say more about the mechanism than the median). Each
// measurement gives two rows: ours against the legacy one, and ours against the channel.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "bench_report.h"
#include "channel_handoff.h"
#include "core/handoff.h"
#include "legacy_handoff.h"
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

// ---- queue throughput, generic over the two queues ------------------------------------------

template <class Queue>
asio::awaitable<void> produce(Queue& queue) {
  for (int i = 0; i < kItems; ++i) {
    Item item(64);
    if (!co_await queue.send(std::move(item))) break;
  }
  queue.close();
}

template <class Queue>
asio::awaitable<void> consume(Queue& queue, int& got) {
  while (auto item = co_await queue.receive()) ++got;
}

template <class Queue>
double thread_to_coroutine() {
  Queue queue(kCapacity);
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

template <class Queue>
double coroutine_to_thread() {
  Queue queue(kCapacity);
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

template <class Queue>
double coroutine_to_coroutine() {
  Queue queue(kCapacity);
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

template <template <class> class OneShot>
Latencies one_shot_round_trip(Worker& worker) {
  return round_trips([&worker](int i) -> asio::awaitable<void> {
    auto [sender, receiver] = OneShot<int>::make();
    auto shared = std::make_shared<typename OneShot<int>::Sender>(std::move(sender));
    worker.submit([shared, i] { shared->send(i); });
    co_await receiver.receive();
  });
}

// The completion an SSH step or a resolver hands back, through each of the three.
template <class CompletionPtr>
Latencies completion_round_trip(Worker& worker) {
  return round_trips([&worker](int i) -> asio::awaitable<void> {
    std::function<void(CompletionPtr)> start = [&worker, i](CompletionPtr done) {
      worker.submit([done, i] { done->succeed(i); });
    };
    if constexpr (std::is_same_v<CompletionPtr, legacy::CompletionPtr<int>>)
      co_await legacy::await_completion<int>(std::move(start));
    else if constexpr (std::is_same_v<CompletionPtr, channel::CompletionPtr<int>>)
      co_await channel::await_completion<int>(std::move(start));
    else
      co_await ssh::detail::await_completion<int>(std::move(start));
  });
}

std::string spread(const std::vector<double>& v, const char* unit) {
  return bench::spread(v) + " " + unit;
}

// Two rows per measurement: ours over the legacy one, and ours over the channel. The note holds
// all three figures with the spread of their rounds.
void report_three(const std::string& name, const char* unit, const std::vector<double>& ours,
                  const std::vector<double>& legacy, const std::vector<double>& chan, const std::string& note,
                  const bench::Target& target, const std::string& load_at_start) {
  const char* per = std::string(unit) == "us" ? "us" : "k/s";
  const std::string figures = "medians of rounds; ours " + spread(ours, per) + ", legacy " + spread(legacy, per) +
                              ", channel " + spread(chan, per);
  bench::report(name + "_vs_legacy", bench::median(ours), unit, bench::median(legacy),
                note + "; baseline: the hand-written one these replaced; " + figures, target, load_at_start);
  bench::report(name + "_vs_channel", bench::median(ours), unit, bench::median(chan),
                note + "; baseline: the same on Asio's concurrent channel; " + figures, target, load_at_start);
}

void throughput_row(const std::string& name, double (*ours)(), double (*legacy)(), double (*chan)(),
                    const std::string& note) {
  std::vector<double> a, b, c;
  const std::string load = bench::load_average();
  for (int r = 0; r < kRounds; ++r) {
    b.push_back(legacy() / 1e3);
    c.push_back(chan() / 1e3);
    a.push_back(ours() / 1e3);
  }
  report_three(name, "kitems/s", a, b, c, note, bench::Target::ratio_at_least(1.0), load);
}

}  // namespace

int main() {
  throughput_row("handoff_thread_to_coroutine_256", thread_to_coroutine<core::Handoff<Item>>,
                 thread_to_coroutine<legacy::BoundedQueue<Item>>, thread_to_coroutine<channel::Handoff<Item>>,
                 "pty reader to its task");
  throughput_row("handoff_coroutine_to_thread_256", coroutine_to_thread<core::Handoff<Item>>,
                 coroutine_to_thread<legacy::BoundedQueue<Item>>, coroutine_to_thread<channel::Handoff<Item>>,
                 "control queue to the pty writer");
  throughput_row("handoff_coroutine_to_coroutine_256", coroutine_to_coroutine<core::Handoff<Item>>,
                 coroutine_to_coroutine<legacy::BoundedQueue<Item>>, coroutine_to_coroutine<channel::Handoff<Item>>,
                 "two strands on two threads");

  Worker worker;
  std::vector<double> one_med[3], one_p99[3], comp_med[3], comp_p99[3];  // ours, legacy, channel
  const std::string load = bench::load_average();
  for (int r = 0; r < kRounds; ++r) {
    Latencies one[3] = {one_shot_round_trip<core::OneShot>(worker), one_shot_round_trip<legacy::OneShot>(worker),
                        one_shot_round_trip<channel::OneShot>(worker)};
    Latencies comp[3] = {completion_round_trip<ssh::detail::CompletionPtr<int>>(worker),
                         completion_round_trip<legacy::CompletionPtr<int>>(worker),
                         completion_round_trip<channel::CompletionPtr<int>>(worker)};
    for (int k = 0; k < 3; ++k) {
      one_med[k].push_back(one[k].median_us);
      one_p99[k].push_back(one[k].p99_us);
      comp_med[k].push_back(comp[k].median_us);
      comp_p99[k].push_back(comp[k].p99_us);
    }
  }
  const auto lower = bench::Target::ratio_at_most(1.0);
  report_three("handoff_one_shot_round_trip_median", "us", one_med[0], one_med[1], one_med[2],
               "one value handed back by a worker thread", lower, load);
  report_three("handoff_one_shot_round_trip_p99", "us", one_p99[0], one_p99[1], one_p99[2],
               "one value handed back by a worker thread", lower, load);
  report_three("handoff_completion_round_trip_median", "us", comp_med[0], comp_med[1], comp_med[2],
               "ssh's completion", lower, load);
  report_three("handoff_completion_round_trip_p99", "us", comp_p99[0], comp_p99[1], comp_p99[2], "ssh's completion",
               lower, load);
  return 0;
}
