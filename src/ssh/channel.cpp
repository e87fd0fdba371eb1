/*
 * Implements SshChannel's side of the ChannelState it shares with the connection's I/O thread.
 * Each method takes the state's mutex, changes queues or flags there, and then calls `wake` so the
 * I/O thread acts on the change. A read takes a queued event or registers itself as the one
 * waiting reader. A write queues its bytes when there is room, or parks them as the one waiting
 * writer. A cancelled wait is failed only if it is still in its slot; otherwise the I/O thread has
 * taken it and completes it.
 */
#include "ssh/channel.h"

#include "core/error.h"
#include "ssh/channel_state.h"
#include "ssh/connection.h"

namespace ssh {

using detail::ChannelState;
using detail::CompletionPtr;

SshChannel::SshChannel(std::shared_ptr<SshConnection> connection, std::shared_ptr<ChannelState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

// Closing here ends only this channel; the connection stays alive through `connection_` until this
// object is gone.
SshChannel::~SshChannel() { close(); }

std::optional<ChannelEvent> SshChannel::read_ready() {
  bool wake = false;
  std::optional<ChannelEvent> ready;
  {
    std::lock_guard lock(state_->mutex);
    // take_locked sets `wake` when this read freed half of a queue the I/O thread had stopped
    // filling; the thread is rung after the mutex is released.
    ready = state_->take_locked(wake);
  }
  if (wake && state_->wake) state_->wake();
  return ready;
}

asio::awaitable<ChannelEvent> SshChannel::read() {
  // The lambdas capture this copy, not `this`, so they never reach through the SshChannel object
  // to get the state.
  auto state = state_;
  if (auto ready = read_ready()) co_return std::move(*ready);
  std::function<void(CompletionPtr<ChannelEvent>)> start = [state](CompletionPtr<ChannelEvent> done) {
    bool wake = false;
    std::optional<ChannelEvent> ready;
    {
      std::lock_guard lock(state->mutex);
      // An event may have arrived since the first look.
      ready = state->take_locked(wake);
      // A cancellation that came before the reader was registered found nothing to withdraw.
      if (!ready && !done->cancel_requested()) state->reader = done;
    }
    if (wake && state->wake) state->wake();
    if (ready) done->succeed(std::move(*ready));
    else if (done->cancel_requested()) done->fail(detail::operation_aborted());
  };
  std::function<void(const CompletionPtr<ChannelEvent>&)> cancel = [state](const CompletionPtr<ChannelEvent>& done) {
    {
      std::lock_guard lock(state->mutex);
      if (state->reader != done) return;  // the I/O thread took it and completes it
      state->reader = nullptr;
    }
    done->fail(detail::operation_aborted());
  };
  co_return co_await detail::await_completion<ChannelEvent>(std::move(start), std::move(cancel));
}

namespace {

// Queues bytes when there is room and no write waits before them. The caller rings the I/O thread
// once the mutex is released: rung under it, the thread wakes only to wait for the mutex.
bool queue_now_locked(ChannelState& state, std::span<const std::uint8_t> bytes) {
  // Only the bytes already queued are compared with the limit: with 200 KiB queued, a 100 KiB
  // write is still accepted, leaving 300 KiB queued.
  if (state.outbound_size() >= kChannelOutboundBytes || state.writer) return false;
  state.outbound.insert(state.outbound.end(), bytes.begin(), bytes.end());
  return true;
}

}  // namespace

bool SshChannel::write_now(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->final_queued || state_->close_requested || state_->eof_requested) return false;
    // An empty write succeeds without ringing the I/O thread.
    if (bytes.empty()) return true;
    if (!queue_now_locked(*state_, bytes)) return false;
  }
  if (state_->wake) state_->wake();
  return true;
}

void SshChannel::set_direct_data(std::function<bool(std::span<const std::uint8_t>)> take) {
  std::lock_guard lock(state_->mutex);
  state_->direct_data = std::move(take);
}

void SshChannel::set_read_hold(std::chrono::steady_clock::duration hold) {
  std::lock_guard lock(state_->mutex);
  state_->read_hold = hold;
}

asio::awaitable<void> SshChannel::write(std::span<const std::uint8_t> bytes) {
  auto state = state_;
  bool queued = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->final_queued || state->close_requested || state->eof_requested)
      throw core::Error(kChannelClosedMessage);
    if (bytes.empty()) co_return;
    queued = queue_now_locked(*state, bytes);
  }
  if (queued) {
    if (state->wake) state->wake();
    co_return;
  }
  // The bytes are copied into a shared vector, which the start lambda moves into `parked`.
  auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  std::function<void(CompletionPtr<std::monostate>)> start = [state, copy](CompletionPtr<std::monostate> done) {
    bool failed = false;
    {
      std::lock_guard lock(state->mutex);
      // A write that reaches this point while another write is already parked fails with the
      // closed message.
      if (state->final_queued || state->close_requested || state->writer) {
        failed = true;
      } else if (!done->cancel_requested()) {
        state->parked = std::move(*copy);
        state->writer = done;
      }
    }
    if (failed) done->fail(std::make_exception_ptr(core::Error(kChannelClosedMessage)));
    else if (done->cancel_requested()) done->fail(detail::operation_aborted());
    else if (state->wake) state->wake();
  };
  std::function<void(const CompletionPtr<std::monostate>&)> cancel = [state](const CompletionPtr<std::monostate>& done) {
    {
      std::lock_guard lock(state->mutex);
      if (state->writer != done) return;
      state->writer = nullptr;
      // Clearing `parked` means a cancelled write has queued nothing.
      state->parked.clear();
    }
    done->fail(detail::operation_aborted());
  };
  co_await detail::await_completion<std::monostate>(std::move(start), std::move(cancel));
}

void SshChannel::request(ChannelRequest request) {
  std::lock_guard lock(state_->mutex);
  // Unlike write, this does not check `eof_requested`, so requests can still be made after
  // send_eof.
  if (state_->final_queued || state_->close_requested) throw core::Error(kChannelClosedMessage);
  state_->requests.push_back(std::move(request));
  if (state_->wake) state_->wake();
}

void SshChannel::send_eof() {
  std::lock_guard lock(state_->mutex);
  // Calling send_eof again, or after close, does nothing.
  if (state_->eof_requested || state_->close_requested) return;
  state_->eof_requested = true;
  if (state_->wake) state_->wake();
}

void SshChannel::window_change(std::uint32_t cols, std::uint32_t rows) {
  std::lock_guard lock(state_->mutex);
  if (state_->close_requested) return;
  // Only the latest size is stored, so several resizes made before the I/O thread runs are sent as
  // one.
  state_->resize = std::make_pair(cols, rows);
  if (state_->wake) state_->wake();
}

void SshChannel::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->close_requested) return;
  state_->close_requested = true;
  if (state_->wake) state_->wake();
}

bool SshChannel::is_open() const {
  std::lock_guard lock(state_->mutex);
  // A channel that has only sent EOF still counts as open.
  return !state_->final_queued && !state_->close_requested;
}

}  // namespace ssh
