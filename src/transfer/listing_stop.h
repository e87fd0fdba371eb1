#pragma once
// A stop for listings in flight, settable from any thread: every listing that watches it fails at
// once with its reason, also while it waits for the server's next reply (the wait itself is woken),
// and frees what it held. One stop may serve one listing (the interface cancelled it) or all the
// listings of a connection (it was disconnected).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace transfer {

class ListingStop {
 public:
  explicit ListingStop(std::string reason) : reason_(std::move(reason)) {}
  ListingStop(const ListingStop&) = delete;
  ListingStop& operator=(const ListingStop&) = delete;

  // Stops now; later calls do nothing.
  void stop() {
    std::map<std::uint64_t, std::function<void()>> waking;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      waking.swap(watchers_);
    }
    for (auto& [token, wake] : waking) wake();
  }

  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  const std::string& reason() const { return reason_; }

  // Calls `wake` (on the stopping thread) when stop() is called, at once when it was already; the
  // token ends the watch. `wake` must not call back into this stop.
  std::uint64_t watch(std::function<void()> wake) {
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        watchers_.emplace(next_token_, std::move(wake));
        return next_token_++;
      }
    }
    wake();
    return 0;
  }
  void unwatch(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    watchers_.erase(token);
  }

 private:
  const std::string reason_;
  mutable std::mutex mutex_;  // guards stopped_, watchers_ and next_token_
  bool stopped_ = false;
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t next_token_ = 1;
};

}  // namespace transfer
