#pragma once
// The state objects the shell hands to commands. The launch-link queue, the profile-import state
// and the session-tools state exist from start-up; AppState only after a successful startup check.
#include <memory>
#include <mutex>

#include "transfer/ftps_trust.h"

namespace storage {
class HostStore;
}
namespace session {
class SessionManager;
class AuthPrompts;
}  // namespace session
namespace transfer {
class FileManager;
}
namespace session_tools {
class SessionToolsState;
}
namespace desktop_launch {
class DesktopLaunchQueue;
}
namespace profile_import {
class ProfileImportState;
}
namespace startup {
class StartupState;
}
namespace updater {
class UpdateState;
}

namespace commands {

// Built whole: the constructor refuses a missing part, so a registered AppState never holds a
// null member and commands use its parts without checking.
struct AppState {
  AppState(std::shared_ptr<storage::HostStore> hosts, std::shared_ptr<session::SessionManager> sessions,
           std::shared_ptr<transfer::FileManager> files, std::shared_ptr<session::AuthPrompts> prompts);

  const std::shared_ptr<storage::HostStore> hosts;
  const std::shared_ptr<session::SessionManager> sessions;
  const std::shared_ptr<transfer::FileManager> files;
  const std::shared_ptr<session::AuthPrompts> prompts;
};

// The state the startup check registers once storage is open: fresh session, transfer and prompt
// state around the opened store, the file manager's FTPS connects trusting `ftps_trust`.
std::shared_ptr<AppState> make_app_state(
    std::shared_ptr<storage::HostStore> hosts,
    std::shared_ptr<const transfer::FtpsTrust> ftps_trust = transfer::compiled_in_ftps_roots());

// The registry of managed state. AppState is set once and never replaced.
class ManagedState {
 public:
  std::shared_ptr<desktop_launch::DesktopLaunchQueue> queue;
  std::shared_ptr<profile_import::ProfileImportState> preview_state;
  std::shared_ptr<session_tools::SessionToolsState> tools;
  std::shared_ptr<startup::StartupState> startup;
  std::shared_ptr<updater::UpdateState> updates;

  // False when AppState was already registered (the first registration stays).
  bool register_app_state(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    if (app_state_) return false;
    app_state_ = std::move(state);
    return true;
  }
  std::shared_ptr<AppState> app_state() const {
    std::lock_guard lock(mutex_);
    return app_state_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> app_state_;
};

}  // namespace commands
