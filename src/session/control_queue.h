#pragma once
// A terminal session's control queue: the keystrokes and size changes the commands send to the
// session's input/output task, in the order they were sent.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/handoff.h"
#include "session/sync.h"

namespace session {

struct Write {
  std::vector<std::uint8_t> bytes;
};
struct Resize {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};
using SessionControl = std::variant<Write, Resize>;

inline constexpr std::size_t kControlQueueCapacity = 256;
using ControlQueue = core::Handoff<SessionControl>;

// Takes a control message at once, from whichever thread sends it; false when it cannot without
// waiting (the message is then queued as usual).
using DirectTake = std::function<bool(SessionControl&)>;

namespace detail {
// A session's writer may take messages straight from the commands that send them, sparing a
// keystroke the hop through the queue and the session's task. It does so only while the writer
// waits with nothing in hand, nothing is queued and no sender waits for room: a message handed
// over then cannot overtake one sent before it. Whoever queues a message clears `idle` under the
// same lock, so every later message queues behind it until the writer has emptied the queue.
struct ControlLane {
  std::mutex mutex;
  DirectTake take;           // none: every message goes through the queue
  bool idle = false;         // the writer waits for a message, holds none, and the queue was empty
  std::size_t waiting = 0;   // senders waiting for room in the queue
};
}  // namespace detail

// The sending end of a session's control queue. Copies share one sender; the queue closes when the
// last copy goes (the session left the table and no command still holds a copy).
class ControlSender {
 public:
  ControlSender(std::shared_ptr<ControlQueue> queue, std::shared_ptr<detail::ControlLane> lane);
  // Waits while 256 messages are queued. False when the queue is closed.
  asio::awaitable<bool> send(SessionControl message) const;
  // As send, giving up at the deadline.
  asio::awaitable<ControlQueue::SendResult> send_until(SessionControl message, MonoTime deadline) const;
  // As send, without waiting: Full when the message would have to wait for room (it is then left
  // as it was). `message` is moved from only when Sent.
  enum class TrySend { Sent, Closed, Full };
  TrySend try_send(SessionControl& message) const;
  bool is_open() const;
  // Messages waiting in the queue.
  std::size_t queued() const;

 private:
  struct Token;
  std::shared_ptr<Token> token_;
};

// The receiving end, owned by the session's input/output task. Dropping it closes the queue and
// drops what is still queued.
class ControlReceiver {
 public:
  ControlReceiver(std::shared_ptr<ControlQueue> queue, std::shared_ptr<detail::ControlLane> lane)
      : queue_(std::move(queue)), lane_(std::move(lane)) {}
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ControlReceiver& operator=(ControlReceiver&&) noexcept = default;
  ~ControlReceiver() { close(); }

  // None when every sender is gone.
  asio::awaitable<std::optional<SessionControl>> receive();
  std::optional<SessionControl> receive_blocking() { return queue_->receive_blocking(); }
  // Lets senders hand messages to `take` while this receiver waits in receive() with nothing
  // queued; none stops that. `take` runs on the sender's thread, never at the same time as itself
  // or as the message this receiver's owner is handling, and is gone once this returns.
  void set_direct(DirectTake take);
  void close() {
    if (!queue_) return;
    set_direct(nullptr);
    queue_->discard();
  }
  const std::shared_ptr<ControlQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<ControlQueue> queue_;
  std::shared_ptr<detail::ControlLane> lane_;
};

std::pair<ControlSender, ControlReceiver> make_control_queue();

}  // namespace session
