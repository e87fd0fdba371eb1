#include "session/mod.h"

namespace session {

// Shared by every copy of one sender; the last copy closes the queue for new messages (what is
// already queued still reaches the task).
struct ControlSender::Token {
  explicit Token(std::shared_ptr<ControlQueue> q) : queue(std::move(q)) {}
  ~Token() { queue->close(); }
  std::shared_ptr<ControlQueue> queue;
};

ControlSender::ControlSender(std::shared_ptr<ControlQueue> queue)
    : token_(std::make_shared<Token>(std::move(queue))) {}

asio::awaitable<bool> ControlSender::send(SessionControl message) const {
  auto token = token_;  // the queue stays open while this send waits
  co_return co_await token->queue->send(std::move(message));
}

asio::awaitable<ControlQueue::SendResult> ControlSender::send_until(SessionControl message, MonoTime deadline) const {
  auto token = token_;
  co_return co_await token->queue->send_until(std::move(message), deadline);
}

bool ControlSender::is_open() const { return !token_->queue->is_closed(); }

std::size_t ControlSender::queued() const { return token_->queue->size(); }

std::pair<ControlSender, ControlReceiver> make_control_queue() {
  auto queue = std::make_shared<ControlQueue>(kControlQueueCapacity);
  return {ControlSender(queue), ControlReceiver(queue)};
}

}  // namespace session
