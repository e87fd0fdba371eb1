#pragma once
// Every live terminal session of the process, keyed by a session id the backend makes. A session
// enters when its input/output task already runs and leaves when close_session removes it or when
// the task ends (the reaper). Other subsystems find a live SSH connection here: get_ssh_session
// for a matching terminal, lease_ssh_session for one that tells its holder when it leaves.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "bridge/channel.h"
#include "core/runtime.h"
#include "models/hosts.h"
#include "session/mod.h"

namespace session {

// Fires when the session it belongs to leaves the table (its ManagedSession is dropped).
class ClosedNotifier {
 public:
  ClosedNotifier() = default;
  ClosedNotifier(ClosedNotifier&& o) noexcept : latch_(std::exchange(o.latch_, std::nullopt)) {}
  ClosedNotifier& operator=(ClosedNotifier&& o) noexcept {
    if (this != &o) {
      if (latch_) latch_->fire();
      latch_ = std::exchange(o.latch_, std::nullopt);
    }
    return *this;
  }
  ~ClosedNotifier() {
    if (latch_) latch_->fire();
  }
  // A new receiver: its wait ends once the session has left the table.
  Latch subscribe() const { return *latch_; }

 private:
  std::optional<Latch> latch_{Latch()};
};

// One entry of the table.
struct ManagedSession {
  std::optional<SshSession> ssh;
  ControlSender control;
  StopSender shutdown;
  ClosedNotifier closed;
};

// A live SSH session lent to a session tool, with a receiver that fires when the session leaves
// the table.
struct SshLease {
  SshSession ssh;
  Latch closed;
};

class SessionManager {
 public:
  SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Enters a session whose input/output task already runs and returns its new id. When the task
  // finishes, the id leaves the table (also when it finished before this call).
  std::string register_session(session::SessionParts parts);

  // Starts a local login shell on a pseudo-terminal (session/local_pty.h) and registers it.
  std::string create_local_session(core::Runtime& runtime, std::uint32_t cols, std::uint32_t rows,
                                   const std::optional<std::string>& cwd, bridge::Channel channel);

  // A live SSH terminal matching a saved host id (compared exactly; the quick configuration is then
  // not looked at), else a quick configuration (protocol ssh, no host id, host/port/user equal),
  // else any live SSH terminal. None for local shells and sessions whose task or transport ended.
  std::optional<session::SshSession> get_ssh_session(const std::string& id, const std::optional<std::string>& host_id,
                                                     const std::optional<models::QuickConnectConfig>& quick) const;
  std::optional<session::SshLease> lease_ssh_session(const std::string& id) const;

  // The session's control sender, copied out of the table.
  std::optional<session::ControlSender> control(const std::string& id) const;
  // Takes the session out of the table; dropping the result (the last reference) stops it.
  std::shared_ptr<session::ManagedSession> remove(const std::string& id);

  std::size_t size() const;

  // Asks every session to stop; each leaves the table once its task has finished. For the end of
  // the program, while the runtime still runs the tasks to their end.
  void stop_all();

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

}  // namespace session
