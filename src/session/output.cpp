#include "session/output.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "models/sessions.h"

namespace session {

SessionOutput::SessionOutput(bridge::Channel channel, const core::Clock& clock)
    : channel_(std::move(channel)), clock_(clock) {
  buffer_.reserve(kInitialReserve);
  auto now = clock_.now_mono();
  // One second back, so the first small chunk goes out at once; never before the clock's epoch.
  constexpr auto kBack = std::chrono::seconds(1);
  last_send_ = now.time_since_epoch() >= kBack ? now - kBack : now;
}

void SessionOutput::push(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(*mutex_);
  auto now = clock_.now_mono();
  if (send_now_locked(bytes, now)) return;
  if (!flush_deadline_) flush_deadline_ = now + kHold;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (buffer_.size() >= kFlushAt) flush_locked();
}

bool SessionOutput::send_now(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  std::lock_guard lock(*mutex_);
  return send_now_locked(bytes, clock_.now_mono());
}

bool SessionOutput::send_now_locked(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point now) {
  if (bytes.size() > kImmediateMax || !buffer_.empty() || now - last_send_ < kQuiet) return false;
  last_send_ = now;
  send_data(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return true;
}

void SessionOutput::flush() {
  std::lock_guard lock(*mutex_);
  flush_locked();
}

void SessionOutput::flush_locked() {
  flush_deadline_.reset();
  if (buffer_.empty()) return;
  last_send_ = clock_.now_mono();
  send_data(std::exchange(buffer_, {}));
}

void SessionOutput::status(std::string state, std::optional<std::string> message, std::optional<bool> retryable) {
  std::lock_guard lock(*mutex_);
  // A failed send (the page stopped listening) is ignored; the session carries on.
  channel_.send(models::to_json(
      models::SessionEvent{models::StatusEvent{std::move(state), std::move(message), retryable}}));
}

std::optional<std::chrono::steady_clock::time_point> SessionOutput::flush_deadline() const {
  std::lock_guard lock(*mutex_);
  return flush_deadline_;
}

std::size_t SessionOutput::held() const {
  std::lock_guard lock(*mutex_);
  return buffer_.size();
}

void SessionOutput::send_data(std::vector<std::uint8_t> bytes) {
  // The payload stays one buffer up to the bridge, which writes it out compactly; a node per byte
  // would cost more than everything else on the way.
  channel_.send(models::data_record(bridge::byte_value(std::move(bytes))));
}

asio::awaitable<void> sleep_until_deadline(const SessionOutput& output) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = output.flush_deadline();
  timer.expires_at(deadline ? *deadline : std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace session
