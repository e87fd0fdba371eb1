#pragma once
// How much channel data a connection lets libssh hold unsent. libssh queues everything it is given
// in its own output buffer when the socket takes less; handed a whole window per channel (2 MiB),
// it would hold megabytes, and a channel open, a request, a window adjustment, an EOF or a key
// typed into a terminal would wait behind all of them. Channel data is handed over only while
// libssh holds less than kSessionOutputBytes; the other messages go at once, behind that at most.
//
// libssh does not tell how much it holds. Its counters do tell what it has queued (payload bytes
// and packets) and what its socket has taken; with a per-packet overhead larger than any cipher,
// padding and MAC add, the difference overstates what it holds. The error grows with every packet,
// so whenever libssh reports its buffer empty the estimate starts again from nothing.
#include <cstddef>
#include <cstdint>

namespace ssh {

// What libssh may hold unsent, of the order other SSH implementations allow.
inline constexpr std::size_t kSessionOutputBytes = 128 * 1024;
// More than any packet's length field, padding (at most 19 bytes with 16-byte blocks), MAC (at most
// 64 bytes) and compression add to its payload.
inline constexpr std::uint64_t kPacketOverheadBytes = 128;

class OutputBound {
 public:
  struct Counters {
    std::uint64_t queued_payload = 0;  // payload bytes of the packets libssh has queued
    std::uint64_t queued_packets = 0;
    std::uint64_t sent = 0;            // bytes its socket has taken
  };

  explicit OutputBound(std::size_t bound = kSessionOutputBytes) : bound_(bound) {}

  // Bytes of channel data libssh may be given now.
  std::size_t room(const Counters& c) const {
    const std::int64_t held = wire(c) - static_cast<std::int64_t>(c.sent) - base_;
    if (held <= 0) return bound_;
    return held >= static_cast<std::int64_t>(bound_) ? 0 : bound_ - static_cast<std::size_t>(held);
  }

  // libssh has reported its output buffer empty.
  void drained(const Counters& c) { base_ = wire(c) - static_cast<std::int64_t>(c.sent); }

 private:
  static std::int64_t wire(const Counters& c) {
    return static_cast<std::int64_t>(c.queued_payload + c.queued_packets * kPacketOverheadBytes);
  }

  std::size_t bound_;
  std::int64_t base_ = 0;
};

}  // namespace ssh
