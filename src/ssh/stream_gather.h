#pragma once
// When the connection's thread, about to sleep until its socket has bytes, first lets a stream's
// bytes gather for a moment. A server streaming to us (a `cat` in a terminal) writes one packet per
// read of its pty, a few KiB; woken for each of them, the thread pays a wake-up, a poll and a
// context switch per few KiB, the CPU it takes from the processes it waits for when they share the
// cores. While a stream flows, the thread instead waits kGatherWait for its commands only and then
// takes at once what the socket gathered meanwhile.
//
// Only while nothing waits for us: the last sleep ended with bytes from the socket, and since it
// began we sent nothing. Whatever we send (a key, a request, a window adjustment, a reply libssh
// made for us) may be answered, and that answer is taken the moment it comes. The first bytes
// after a quiet spell never wait either; the end of a stream waits at most kGatherWait, less than
// a terminal's output holds a burst anyway. Commands from other threads end the wait at once.
#include <chrono>
#include <cstdint>

namespace ssh {

inline constexpr std::chrono::microseconds kGatherWait{1000};

class StreamGather {
 public:
  // Before a sleep: whether to let the socket gather first, given the packets sent so far.
  bool gather(std::uint64_t sent_packets) const { return flowing_ && sent_packets == sent_at_sleep_; }

  // After the sleep (and the reads it led to): whether it brought bytes from the socket, and the
  // packets sent when it began.
  void slept(bool brought_bytes, std::uint64_t sent_packets_before) {
    flowing_ = brought_bytes;
    sent_at_sleep_ = sent_packets_before;
  }

 private:
  bool flowing_ = false;
  std::uint64_t sent_at_sleep_ = 0;
};

}  // namespace ssh
