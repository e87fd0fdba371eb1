#include "session/control_queue.h"

#include "core/secure.h"

namespace session {

namespace {

enum class HandOver { Taken, Sent, Closed, Full };

// The first step of every send, under the lane's lock: straight to the writer when it is idle,
// else into the queue when there is room. A sender that finds the queue full and will wait for
// room is counted, so the writer does not go idle (and let later messages past) before its message
// is in.
HandOver hand_over(detail::ControlLane& lane, ControlQueue& queue, SessionControl& message, bool will_wait = true) {
  std::lock_guard lock(lane.mutex);
  if (lane.idle && lane.take && lane.take(message)) {
    // Keystrokes may be passwords typed at a prompt; the transport has its own copy now.
    if (auto* write = std::get_if<Write>(&message)) core::wipe(write->bytes);
    return HandOver::Taken;
  }
  lane.idle = false;
  auto sent = queue.try_send(message);
  if (!sent) {
    if (will_wait) ++lane.waiting;
    return HandOver::Full;
  }
  return *sent == ControlQueue::SendResult::Sent ? HandOver::Sent : HandOver::Closed;
}

// Ends a sender's wait for room, however it ends (sent, closed, timed out or cancelled).
struct WaitingSender {
  explicit WaitingSender(std::shared_ptr<detail::ControlLane> l) : lane(std::move(l)) {}
  WaitingSender(const WaitingSender&) = delete;
  WaitingSender& operator=(const WaitingSender&) = delete;
  ~WaitingSender() {
    std::lock_guard lock(lane->mutex);
    --lane->waiting;
  }
  std::shared_ptr<detail::ControlLane> lane;
};

}  // namespace

// Shared by every copy of one sender; the last copy closes the queue for new messages (what is
// already queued still reaches the task).
struct ControlSender::Token {
  Token(std::shared_ptr<ControlQueue> q, std::shared_ptr<detail::ControlLane> l)
      : queue(std::move(q)), lane(std::move(l)) {}
  ~Token() { queue->close(); }
  std::shared_ptr<ControlQueue> queue;
  std::shared_ptr<detail::ControlLane> lane;
};

ControlSender::ControlSender(std::shared_ptr<ControlQueue> queue, std::shared_ptr<detail::ControlLane> lane)
    : token_(std::make_shared<Token>(std::move(queue), std::move(lane))) {}

asio::awaitable<bool> ControlSender::send(SessionControl message) const {
  auto token = token_;  // the queue stays open while this send waits
  switch (hand_over(*token->lane, *token->queue, message)) {
    case HandOver::Taken:
    case HandOver::Sent:
      co_return true;
    case HandOver::Closed:
      co_return false;
    case HandOver::Full:
      break;
  }
  WaitingSender waiting(token->lane);
  co_return co_await token->queue->send(std::move(message));
}

asio::awaitable<ControlQueue::SendResult> ControlSender::send_until(SessionControl message, MonoTime deadline) const {
  auto token = token_;
  switch (hand_over(*token->lane, *token->queue, message)) {
    case HandOver::Taken:
    case HandOver::Sent:
      co_return ControlQueue::SendResult::Sent;
    case HandOver::Closed:
      co_return ControlQueue::SendResult::Closed;
    case HandOver::Full:
      break;
  }
  WaitingSender waiting(token->lane);
  co_return co_await token->queue->send_until(std::move(message), deadline);
}

ControlSender::TrySend ControlSender::try_send(SessionControl& message) const {
  switch (hand_over(*token_->lane, *token_->queue, message, false)) {
    case HandOver::Taken:
    case HandOver::Sent:
      return TrySend::Sent;
    case HandOver::Closed:
      return TrySend::Closed;
    case HandOver::Full:
      break;
  }
  return TrySend::Full;
}

bool ControlSender::is_open() const { return !token_->queue->is_closed(); }

std::size_t ControlSender::queued() const { return token_->queue->size(); }

asio::awaitable<std::optional<SessionControl>> ControlReceiver::receive() {
  std::optional<std::optional<SessionControl>> ready;
  {
    std::lock_guard lock(lane_->mutex);
    if (lane_->take) {
      ready = queue_->try_receive_or_end();
      // Nothing queued and nobody about to queue: later messages may go straight to `take`.
      lane_->idle = !ready && lane_->waiting == 0;
    }
  }
  if (ready) co_return std::move(*ready);
  // Whatever arrives now was queued by a sender that cleared `idle` first.
  co_return co_await queue_->receive();
}

void ControlReceiver::set_direct(DirectTake take) {
  std::lock_guard lock(lane_->mutex);
  lane_->take = std::move(take);
  lane_->idle = false;
}

std::pair<ControlSender, ControlReceiver> make_control_queue() {
  auto queue = std::make_shared<ControlQueue>(kControlQueueCapacity);
  auto lane = std::make_shared<detail::ControlLane>();
  return {ControlSender(queue, lane), ControlReceiver(queue, lane)};
}

}  // namespace session
