// The hand-off between producers and consumers: the channel-based core::Handoff / core::OneShot
// against the hand-written queue, one-shot and completion they replace (kept in
// bench/legacy_handoff.h as the baseline), side by side in one run:
//   - items per second through a queue of 256 from a plain thread to a coroutine (the pty reader),
//     from a coroutine to a plain thread (the pty writer), and between two coroutines on a
//     two-thread runtime (the SSH terminal's input);
//   - the round trip of a value handed back once by a worker thread to a waiting coroutine (a
//     prompt answer, an SSH step's result), median and p99.
// Each pair runs interleaved, nine rounds; the figure is the median round, the spread its range
// (on a loaded machine the best rounds say more about the mechanism than the median).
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

std::string load() {
  double l[3] = {0, 0, 0};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3) l[0] = -1;
    std::fclose(f);
  }
  char out[64];
  std::snprintf(out, sizeof out, "load %.1f", l[0]);
  return out;
}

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

// The completion an SSH step or a resolver hands back: the hand-written one, and ssh's own on the
// channel.
template <class CompletionPtr>
Latencies completion_round_trip(Worker& worker) {
  return round_trips([&worker](int i) -> asio::awaitable<void> {
    std::function<void(CompletionPtr)> start = [&worker, i](CompletionPtr done) {
      worker.submit([done, i] { done->succeed(i); });
    };
    if constexpr (std::is_same_v<CompletionPtr, legacy::CompletionPtr<int>>)
      co_await legacy::await_completion<int>(std::move(start));
    else
      co_await ssh::detail::await_completion<int>(std::move(start));
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string spread(const std::vector<double>& v, const char* unit) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char out[96];
  std::snprintf(out, sizeof out, "rounds %.3g..%.3g %s", *lo, *hi, unit);
  return out;
}

void throughput_row(const std::string& name, double (*ours)(), double (*legacy)(), const std::string& note) {
  std::vector<double> a, b;
  std::string l0 = load();
  for (int r = 0; r < kRounds; ++r) {
    b.push_back(legacy() / 1e3);
    a.push_back(ours() / 1e3);
  }
  bench::report(name, median(a), "kitems/s", median(b),
                note + "; ours " + spread(a, "k/s") + ", legacy " + spread(b, "k/s") + "; " + l0 + ".." + load());
}

}  // namespace

int main() {
  throughput_row("handoff_thread_to_coroutine_256", thread_to_coroutine<core::Handoff<Item>>,
                 thread_to_coroutine<legacy::BoundedQueue<Item>>,
                 "pty reader to its task: channel vs hand-written queue (ratio >= 1: channel faster)");
  throughput_row("handoff_coroutine_to_thread_256", coroutine_to_thread<core::Handoff<Item>>,
                 coroutine_to_thread<legacy::BoundedQueue<Item>>,
                 "control queue to the pty writer: channel vs hand-written queue");
  throughput_row("handoff_coroutine_to_coroutine_256", coroutine_to_coroutine<core::Handoff<Item>>,
                 coroutine_to_coroutine<legacy::BoundedQueue<Item>>,
                 "two strands on two threads: channel vs hand-written queue");

  Worker worker;
  std::vector<double> ours_med, legacy_med, ours_p99, legacy_p99;
  std::vector<double> chan_med, comp_med, chan_p99, comp_p99;
  std::string l0 = load();
  for (int r = 0; r < kRounds; ++r) {
    auto legacy = one_shot_round_trip<legacy::OneShot>(worker);
    auto ours = one_shot_round_trip<core::OneShot>(worker);
    auto comp = completion_round_trip<legacy::CompletionPtr<int>>(worker);
    auto chan = completion_round_trip<ssh::detail::CompletionPtr<int>>(worker);
    legacy_med.push_back(legacy.median_us);
    legacy_p99.push_back(legacy.p99_us);
    ours_med.push_back(ours.median_us);
    ours_p99.push_back(ours.p99_us);
    comp_med.push_back(comp.median_us);
    comp_p99.push_back(comp.p99_us);
    chan_med.push_back(chan.median_us);
    chan_p99.push_back(chan.p99_us);
  }
  std::string l1 = load();
  const std::string lower = "ratio <= 1: channel faster; ";
  bench::report("handoff_one_shot_round_trip_median", median(ours_med), "us", median(legacy_med),
                lower + "channel one-shot vs hand-written one-shot; ours " + spread(ours_med, "us") + ", legacy " +
                    spread(legacy_med, "us") + "; " + l0 + ".." + l1);
  bench::report("handoff_one_shot_round_trip_p99", median(ours_p99), "us", median(legacy_p99),
                lower + "ours " + spread(ours_p99, "us") + ", legacy " + spread(legacy_p99, "us"));
  bench::report("handoff_completion_round_trip_median", median(chan_med), "us", median(comp_med),
                lower + "ssh's completion on a channel of one vs the hand-written one; ours " + spread(chan_med, "us") +
                    ", legacy " + spread(comp_med, "us"));
  bench::report("handoff_completion_round_trip_p99", median(chan_p99), "us", median(comp_p99),
                lower + "ours " + spread(chan_p99, "us") + ", legacy " + spread(comp_p99, "us"));
  return 0;
}
