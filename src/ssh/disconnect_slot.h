#pragma once
// Where an SSH connection writes why its transport ended. The slot is shared by the connection's
// handlers and whoever shows the end to the user (the terminal task, every clone of its session),
// so the record outlives the connection.
#include <mutex>
#include <optional>
#include <string>

namespace ssh {

// Why an SSH transport ended, as the connection's handlers record it; written once per connection.
struct TransportDisconnect {
  std::string message;
  bool retryable = false;
};

// The slot shared by a connection's handlers, its terminal task and every clone of its SshSession.
struct DisconnectSlot {
  std::mutex mutex;
  std::optional<TransportDisconnect> record;
};

}  // namespace ssh
