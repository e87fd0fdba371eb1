#pragma once
// What other subsystems need of a live SSH terminal: its endpoint, a handle that keeps the
// connection alive, and the slot its transport's end is recorded in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ssh/disconnect_slot.h"

namespace session {

// The shared handle of an SSH connection's last hop. Holding it keeps the connection alive. The
// SSH connection actor implements it; the session table only asks whether the connection's task
// still takes requests.
class SshConnectionHandle {
 public:
  virtual ~SshConnectionHandle() = default;
  virtual bool is_open() const = 0;
};

// What other subsystems need of a live SSH terminal. Copies share `handle` and `disconnect`.
struct SshSession {
  std::string host;
  std::string username;
  std::optional<std::string> host_id;
  std::optional<std::string> default_remote_dir;
  std::shared_ptr<SshConnectionHandle> handle;
  std::shared_ptr<ssh::DisconnectSlot> disconnect;
  std::uint16_t port = 0;

  bool transport_open() const { return handle && handle->is_open(); }
};

}  // namespace session
