#include "ssh/connection_actor.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace ssh {

namespace detail {

namespace {

// Rounds of pulling from libssh and writing to the socket one relay gets in one pass of the loop.
constexpr int kRelayRoundsPerPass = 8;

// Poll found the relay's socket ready: what it reports for reading is kept for the next pump (the
// callback may run inside a libssh call of any channel).
int on_relay_socket(socket_t, int revents, void* userdata) {
  if (revents & (POLLIN | POLLHUP | POLLERR)) static_cast<ChannelRecord*>(userdata)->socket_readable = true;
  return 0;
}

class ChannelRelayIo final : public RelayIo {
 public:
  explicit ChannelRelayIo(ChannelRecord& record) : record_(record) {}
  // The window, as far as libssh's output has room (see OutputBound).
  std::size_t channel_window() override {
    const std::size_t window = ssh_channel_window_size(record_.channel);
    if (window == 0) return 0;
    const std::size_t room = record_.actor->output_room();
    if (room == 0) record_.actor->yield_turn(record_, sent_);
    return std::min(window, room);
  }
  std::ptrdiff_t channel_write(const std::uint8_t* data, std::size_t size) override {
    // In a key exchange libssh takes nothing and answers 0.
    int written = ssh_channel_write(record_.channel, data, static_cast<uint32_t>(size));
    if (written > 0) sent_ = true;
    return written < 0 ? -1 : written;
  }
  // The EOF is queued once libssh has it: on a non-blocking session libssh then answers SSH_AGAIN
  // while its output waits for the socket (often, over a long link), which is no failure.
  bool channel_send_eof() override { return ssh_channel_send_eof(record_.channel) != SSH_ERROR; }
  // Reads only what poll reported: a stream socket that filled less than the read asked for had
  // nothing more at that moment, and poll tells when more comes.
  Result socket_read(std::uint8_t* data, std::size_t size) override {
    if (!record_.socket_readable) return {Result::Status::WouldBlock, 0};
    ssize_t n = ::recv(record_.socket.get(), data, size, 0);
    if (n > 0) {
      if (static_cast<std::size_t>(n) < size) record_.socket_readable = false;
      return {Result::Status::Ok, static_cast<std::size_t>(n)};
    }
    if (n == 0) return {Result::Status::Eof, 0};
    if (errno == EINTR) return {Result::Status::WouldBlock, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      record_.socket_readable = false;
      return {Result::Status::WouldBlock, 0};
    }
    return {Result::Status::Error, 0};
  }
  Result socket_write(const std::uint8_t* data, std::size_t size) override {
    ssize_t n = ::send(record_.socket.get(), data, size, MSG_NOSIGNAL);
    if (n >= 0) return {Result::Status::Ok, static_cast<std::size_t>(n)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Result::Status::WouldBlock, 0};
    return {Result::Status::Error, 0};
  }
  void socket_shutdown_write() override { ::shutdown(record_.socket.get(), SHUT_WR); }

 private:
  ChannelRecord& record_;
  bool sent_ = false;
};

}  // namespace

ChannelRecord& Actor::begin_relay_channel(ssh_channel channel, core::UniqueFd socket,
                                          std::shared_ptr<RelayHandle> handle) {
  ChannelRecord& record = add_channel(channel);
  attach_relay(record, std::move(socket), std::move(handle));
  return record;
}

void Actor::attach_relay(ChannelRecord& record, core::UniqueFd socket, std::shared_ptr<RelayHandle> handle) {
  set_nonblocking(socket.get());
  record.socket = std::move(socket);
  record.relay = std::make_unique<Relay>(options_.tuning.relay_buffer_bytes.value_or(kRelayBufferBytes));
  if (handle) {
    const auto& preface = handle->preface();
    if (!preface.empty()) record.relay->from_channel_whole(preface.data(), preface.size());
    std::weak_ptr<Actor> weak = shared_from_this();
    handle->bind([weak] {
      if (auto actor = weak.lock()) actor->ring();
    });
    record.handle = std::move(handle);
  }
}

std::size_t Actor::relay_take(ChannelRecord& record, const std::uint8_t* data, std::size_t size) {
  ChannelRelayIo io(record);
  return record.relay->from_channel(io, data, size);
}

void Actor::service_relay(ChannelRecord& record) {
  if (record.handle && record.handle->abort_requested()) {
    record.done = true;
    return;
  }
  ChannelRelayIo io(record);
  // Writing to the socket frees room for what libssh still holds for the channel, and that room is
  // filled at once: once the server has used up the window behind those bytes, no packet would come
  // to wake the loop for them.
  for (int round = 0;; ++round) {
    pull_leftovers(record);
    top_up_window(record);
    const bool holding = record.holds_back();
    if (!holding) {
      if (record.remote_eof) record.relay->channel_eof();
      if (record.remote_closed) record.relay->channel_closed();
    }
    const std::size_t room = record.relay->channel_room();
    record.relay->pump(io);
    if (!holding || record.relay->failed() || record.relay->channel_room() <= room) break;
    // A socket that keeps taking while libssh keeps holding: the other channels get their turn and
    // the loop comes back without sleeping.
    if (round == kRelayRoundsPerPass) {
      pass_again_ = true;
      break;
    }
  }
  if (record.relay->finished()) {
    record.done = true;
    return;
  }
  update_socket_poll(record);
}

void Actor::linger(core::UniqueFd socket) {
  int unsent = 0;
  if (!socket || ::ioctl(socket.get(), SIOCOUTQ, &unsent) != 0 || unsent == 0) return;
  ::shutdown(socket.get(), SHUT_WR);
  lingering_.push_back({std::move(socket), std::chrono::steady_clock::now() + kLingerLimit});
}

void Actor::service_lingering() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(lingering_, [now](Lingering& l) {
    std::uint8_t sink[16384];
    for (;;) {
      ssize_t n = ::recv(l.socket.get(), sink, sizeof sink, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return true;  // the client is done
      break;
    }
    int unsent = 0;
    return ::ioctl(l.socket.get(), SIOCOUTQ, &unsent) != 0 || unsent == 0 || now >= l.until;
  });
}

void Actor::update_socket_poll(ChannelRecord& record) {
  short wanted = static_cast<short>((record.relay->wants_socket_read() ? POLLIN : 0) |
                                    (record.relay->wants_socket_write() ? POLLOUT : 0));
  if (wanted == record.polled_events) return;
  if (record.polled_events) ssh_event_remove_fd(event_.get(), record.socket.get());
  record.polled_events = 0;
  if (wanted && ssh_event_add_fd(event_.get(), record.socket.get(), wanted, on_relay_socket, &record) == SSH_OK)
    record.polled_events = wanted;
}

}  // namespace detail

// ---- RelayHandle ----

void RelayHandle::abort() {
  aborted_ = true;
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

void RelayHandle::bind(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void RelayHandle::ended() {
  std::function<void()> on_end;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    on_end = std::move(on_end_);
    wake_ = nullptr;
  }
  if (on_end) on_end();
}

}  // namespace ssh
