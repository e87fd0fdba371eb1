#pragma once
// Keepalive accounting. libssh sends keepalive@openssh.com but does not count the replies, so the
// connection counts for itself: at every expiry of the interval it looks at how many packets have
// arrived since the last expiry. An expiry with no packet in between is an unanswered keepalive;
// the expiry that finds the limit of unanswered keepalives reached ends the connection.
#include <cstdint>

namespace ssh {

inline constexpr unsigned kMaxUnansweredKeepalives = 4;

class KeepaliveMonitor {
 public:
  enum class Action { SendKeepalive, TimedOut };

  explicit KeepaliveMonitor(unsigned max_unanswered = kMaxUnansweredKeepalives) : max_(max_unanswered) {}

  // One expiry of the interval; packets_received is the session's running count of incoming
  // packets.
  Action tick(std::uint64_t packets_received) {
    if (started_ && packets_received == last_packets_) {
      ++unanswered_;
    } else {
      unanswered_ = 0;
    }
    started_ = true;
    last_packets_ = packets_received;
    return unanswered_ >= max_ ? Action::TimedOut : Action::SendKeepalive;
  }

  unsigned unanswered() const { return unanswered_; }

 private:
  unsigned max_;
  bool started_ = false;
  std::uint64_t last_packets_ = 0;
  unsigned unanswered_ = 0;
};

}  // namespace ssh
