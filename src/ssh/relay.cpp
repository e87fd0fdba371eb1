#include "ssh/relay.h"

#include <algorithm>

namespace ssh {

void Relay::Buffer::consume(std::size_t n) {
  head += n;
  if (head == bytes.size()) {
    bytes.clear();
    head = 0;
  } else if (head > 64 * 1024 && head * 2 > bytes.size()) {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

std::size_t Relay::from_channel(RelayIo& io, const std::uint8_t* data, std::size_t size) {
  std::size_t written = 0;
  while (!failed_ && to_socket_.empty() && written < size) {
    auto r = io.socket_write(data + written, size - written);
    if (r.status == RelayIo::Result::Status::Error) failed_ = true;
    else if (r.status == RelayIo::Result::Status::Ok && r.bytes > 0) written += r.bytes;
    else break;
  }
  if (failed_) return size;  // nowhere to go: drop, so the channel does not stall its connection
  std::size_t n = std::min(size - written, channel_room());
  to_socket_.append(data + written, n);
  return written + n;
}

void Relay::pump_to_socket(RelayIo& io) {
  while (!failed_ && !to_socket_.empty()) {
    auto r = io.socket_write(to_socket_.data(), to_socket_.size());
    if (r.status == RelayIo::Result::Status::Ok) {
      to_socket_.consume(r.bytes);
      continue;
    }
    if (r.status == RelayIo::Result::Status::WouldBlock) return;
    failed_ = true;
  }
  if (!failed_ && channel_eof_ && to_socket_.empty() && !socket_shut_) {
    io.socket_shutdown_write();
    socket_shut_ = true;
  }
}

void Relay::pump_to_channel(RelayIo& io) {
  std::uint8_t chunk[32 * 1024];
  while (!failed_ && wants_socket_read()) {
    std::size_t want = std::min(sizeof chunk, bound_ - to_channel_.size());
    auto r = io.socket_read(chunk, want);
    if (r.status == RelayIo::Result::Status::Ok) {
      to_channel_.append(chunk, r.bytes);
      continue;
    }
    if (r.status == RelayIo::Result::Status::Eof) socket_eof_ = true;
    else if (r.status == RelayIo::Result::Status::Error) failed_ = true;
    break;
  }
  while (!failed_ && !channel_closed_ && !channel_refused_ && !to_channel_.empty()) {
    std::size_t n = std::min(to_channel_.size(), io.channel_window());
    if (n == 0) break;
    std::ptrdiff_t written = io.channel_write(to_channel_.data(), n);
    if (written < 0) {
      // The channel takes nothing more: its peer has closed it (a lost transport ends the whole
      // connection). What waits for it is dropped, but what the peer sent before its close still
      // goes to the socket.
      channel_refused_ = true;
      to_channel_ = {};
      break;
    }
    to_channel_.consume(static_cast<std::size_t>(written));
    if (static_cast<std::size_t>(written) < n) break;  // the session is busy (key exchange): later
  }
  if (!failed_ && !channel_closed_ && !channel_refused_ && socket_eof_ && to_channel_.empty() && !eof_sent_) {
    if (!io.channel_send_eof()) failed_ = true;
    eof_sent_ = true;
  }
}

void Relay::pump(RelayIo& io) {
  pump_to_socket(io);
  pump_to_channel(io);
  // Reading may have freed room that the channel fills on its next packet; writing to the socket
  // again here picks up nothing new, so one pass per wake-up is enough.
}

bool Relay::finished() const {
  if (failed_) return true;
  if (channel_closed_) return to_socket_.empty();
  return eof_sent_ && channel_eof_ && socket_shut_;
}

}  // namespace ssh
