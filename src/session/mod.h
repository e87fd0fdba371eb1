#pragma once
// Records every terminal session shares: the control messages a session's input/output task takes
// from the commands, the stop signal, the task's join handle, and what other subsystems need of a
// live SSH terminal (SshSession).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/handoff.h"
#include "session/sync.h"

namespace session {

// ---- control ---------------------------------------------------------------------------------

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

// ---- stop signal and join handle --------------------------------------------------------------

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

// ---- SSH ------------------------------------------------------------------------------------

// Why an SSH transport ended, as the connection's handlers record it; written once per connection.
struct TransportDisconnect {
  std::string message;
  bool retryable = false;
};

// The slot shared by a connection's handlers, its terminal task and every clone of its SshSession.
struct DisconnectSlot {
  std::mutex mutex;
  std::optional<TransportDisconnect> record;
};

// The shared handle of an SSH connection's last hop. Holding it keeps the connection alive. The
// SSH connection actor implements it; the session table only asks whether the connection's task
// still takes requests.
class SshConnectionHandle {
 public:
  virtual ~SshConnectionHandle() = default;
  virtual bool is_open() const = 0;
};

// What other subsystems need of a live SSH terminal. Copies share `handle` and `disconnect`.
struct SshSession {
  std::string host;
  std::string username;
  std::optional<std::string> host_id;
  std::optional<std::string> default_remote_dir;
  std::shared_ptr<SshConnectionHandle> handle;
  std::shared_ptr<DisconnectSlot> disconnect;
  std::uint16_t port = 0;

  bool transport_open() const { return handle && handle->is_open(); }
};

// What a started session task hands to the session table.
struct SessionParts {
  std::optional<SshSession> ssh;
  ControlSender control;
  StopSender shutdown;
  TaskHandle task;
};

}  // namespace session
