#include "ssh/socket_writer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <asio/post.hpp>

namespace ssh {

namespace {

// A sending buffer that grew past this is given back once it is sent, so that connections that
// moved a burst do not each keep a burst's worth of memory.
constexpr std::size_t kKeptCapacity = 64 * 1024;

}  // namespace

SocketWriter::SocketWriter(asio::any_io_executor executor, core::UniqueFd socket, std::size_t bound,
                           std::function<void()> wake)
    : executor_(std::move(executor)), socket_(std::move(socket)), bound_(bound), wake_(std::move(wake)) {}

std::size_t SocketWriter::room() const {
  std::lock_guard lock(mutex_);
  const std::size_t used = queued_.size() + (sending_.size() - sending_head_);
  return used >= bound_ ? 0 : bound_ - used;
}

std::size_t SocketWriter::push(const std::uint8_t* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  if (failed_) return size;  // nowhere to go: dropped, so the channel does not stall its connection
  const std::size_t used = queued_.size() + (sending_.size() - sending_head_);
  const std::size_t n = used >= bound_ ? 0 : std::min(size, bound_ - used);
  queued_.insert(queued_.end(), data, data + n);
  return n;
}

bool SocketWriter::startable_locked() const {
  if (running_ || blocked_ || failed_) return false;
  return !queued_.empty() || sending_head_ < sending_.size() || (shut_requested_ && !shut_done_);
}

void SocketWriter::flush() {
  {
    std::lock_guard lock(mutex_);
    if (!startable_locked()) return;
    running_ = true;
  }
  asio::post(executor_, [self = shared_from_this()] { self->run_job(); });
}

void SocketWriter::resume() {
  {
    std::lock_guard lock(mutex_);
    blocked_ = false;
  }
  flush();
}

void SocketWriter::shut_after_last() {
  std::lock_guard lock(mutex_);
  shut_requested_ = true;
}

bool SocketWriter::request_wake() {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  wake_wanted_ = true;
  return true;
}

bool SocketWriter::blocked() const {
  std::lock_guard lock(mutex_);
  return blocked_;
}

bool SocketWriter::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool SocketWriter::drained() const {
  std::lock_guard lock(mutex_);
  return queued_.empty() && sending_head_ == sending_.size();
}

bool SocketWriter::shut() const {
  std::lock_guard lock(mutex_);
  return shut_done_;
}

void SocketWriter::run_job() {
  enum class End { Sent, Blocked, Failed };
  End end = End::Sent;
  bool wake = false;
  for (;;) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    {
      std::lock_guard lock(mutex_);
      if (sending_head_ == sending_.size()) {
        // Everything taken so far is sent: take what was queued meanwhile, all at once.
        sending_.clear();
        sending_head_ = 0;
        if (sending_.capacity() > kKeptCapacity && queued_.size() <= kKeptCapacity) std::vector<std::uint8_t>().swap(sending_);
        sending_.swap(queued_);
      }
      if (sending_.empty()) {
        if (shut_requested_ && !shut_done_) {
          ::shutdown(socket_.get(), SHUT_WR);
          shut_done_ = true;
        }
        running_ = false;
        wake = std::exchange(wake_wanted_, false);
        break;
      }
      // The I/O thread only appends to queued_: the bytes of sending_ stay where they are while
      // the mutex is released for the send.
      data = sending_.data() + sending_head_;
      size = sending_.size() - sending_head_;
    }
    ssize_t n = ::send(socket_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) end = End::Blocked;
    else if (n < 0) end = End::Failed;
    std::lock_guard lock(mutex_);
    if (n >= 0) {
      sending_head_ += static_cast<std::size_t>(n);
      continue;
    }
    if (end == End::Blocked) blocked_ = true;
    else failed_ = true;
    running_ = false;
    wake_wanted_ = false;
    wake = true;
    break;
  }
  if (wake && wake_) wake_();
}

}  // namespace ssh
