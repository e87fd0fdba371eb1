#pragma once
// What the session benchmarks put in place of the page: a shell whose every channel counts the
// terminal bytes that reach it, and a blocking call through the real dispatcher.
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/channel.h"
#include "commands/dispatcher.h"
#include "core/json.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Counts the terminal bytes that reach the page and notes when the expected amount has arrived.
class CountingSink final : public bridge::ChannelSink {
 public:
  bool takes_byte_values() const override { return true; }
  bool send(core::Json message) override {
    if (message["type"] == "status" && (message["state"] == "closed" || message["state"] == "error")) {
      std::lock_guard lock(mutex_);
      ended_ = true;
      cv_.notify_all();
    }
    if (message["type"] != "data") return true;
    // Sessions hand over their payload whole (bridge::byte_value), as the real bridge takes it. A
    // record-form array is taken apart directly: the JSON library's generic destructor first
    // copies every element of an array onto a stack of its own, which would bill the page's cost
    // to the session.
    auto& payload = message["bytes"];
    std::size_t size = 0;
    if (payload.is_binary()) {
      size = payload.get_binary().size();
    } else {
      auto& array = payload.get_ref<core::Json::array_t&>();
      size = array.size();
      core::Json::array_t().swap(array);
    }
    std::size_t total = bytes_ += size;
    if (target_ && total >= target_) {
      std::lock_guard lock(mutex_);
      if (!done_) {
        done_ = Clock::now();
        cv_.notify_all();
      }
    }
    return true;
  }
  void expect(std::size_t more) {
    std::lock_guard lock(mutex_);
    done_.reset();
    target_ = bytes_ + more;
  }
  std::optional<Clock::time_point> wait(std::chrono::seconds limit = std::chrono::seconds(300)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return done_.has_value(); });
    return done_;
  }
  void wait_end(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> target_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> done_;
  bool ended_ = false;
};

class BenchShell final : public bridge::Shell {
 public:
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<bridge::ChannelSink> open_channel(const std::string&, std::uint64_t) override { return sink; }
  void emit_to(const std::string&, const std::string&, const core::Json&) override {}
  void show_main_window() override {}
};

// The command's value, or null (with the error on stderr) when it failed.
inline core::Json call(commands::Dispatcher& d, const std::string& cmd, core::Json args) {
  auto promise = std::make_shared<std::promise<core::Json>>();
  auto future = promise->get_future();
  d.dispatch({cmd, std::move(args), "main"}, [promise, cmd](bool ok, core::Json v) {
    if (!ok) std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), v.dump().c_str());
    promise->set_value(ok ? std::move(v) : core::Json());
  });
  return future.get();
}

inline core::Json bytes_of(const std::string& text) {
  core::Json arr = core::Json::array();
  for (unsigned char c : text) arr.push_back(c);
  return arr;
}

// Milliseconds from write_session of one key to its echo on the channel, for `count` keys;
// `before(i)` runs ahead of key i (the pacing). Stops early when an echo never comes.
inline std::vector<double> keystroke_round_trips(commands::Dispatcher& d, CountingSink& sink, const core::Json& id,
                                                 int count, const std::function<void(int)>& before) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    before(i);
    sink.expect(1);
    auto start = Clock::now();
    call(d, "write_session", core::Json{{"sessionId", id}, {"data", bytes_of("k")}});
    auto end = sink.wait(std::chrono::seconds(5));
    if (!end) break;
    samples.push_back(std::chrono::duration<double, std::milli>(*end - start).count());
  }
  return samples;
}

}  // namespace bench
