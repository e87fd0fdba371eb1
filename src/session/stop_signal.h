#pragma once
// The stop request a session's task waits for, and the handle that tells when the task is over.
#include <optional>
#include <utility>

#include "session/sync.h"

namespace session {

// A one-shot stop request without a value. Sending it and dropping the sender both count as a
// request to stop.
class StopSender {
 public:
  explicit StopSender(Latch latch) : latch_(std::move(latch)) {}
  StopSender(StopSender&& o) noexcept : latch_(std::move(o.latch_)) { o.latch_.reset(); }
  StopSender& operator=(StopSender&& o) noexcept {
    if (this != &o) {
      send();
      latch_ = std::move(o.latch_);
      o.latch_.reset();
    }
    return *this;
  }
  ~StopSender() { send(); }
  void send() {
    if (latch_) std::exchange(latch_, std::nullopt)->fire();
  }

 private:
  std::optional<Latch> latch_;
};

// The task's side: fired once the stop was sent or its sender dropped.
using StopReceiver = Latch;

inline std::pair<StopSender, StopReceiver> make_stop_signal() {
  Latch latch;
  return {StopSender(latch), latch};
}

// Fired when a session's input/output task has finished, however it ended.
using TaskHandle = Latch;

}  // namespace session
