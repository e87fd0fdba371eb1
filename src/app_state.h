#pragma once
// The state objects the shell hands to commands. The launch-link queue, the profile-import state
// and the session-tools state exist from start-up; AppState only after a successful startup check.
#include <memory>
#include <mutex>

class HostStore;
class SessionManager;
class FileManager;
class AuthPrompts;
class SessionToolsState;
class DesktopLaunchQueue;
class ProfileImportState;
class StartupState;
namespace updater {
class UpdateState;
}

struct AppState {
  std::shared_ptr<HostStore> hosts;
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<FileManager> files;
  std::shared_ptr<AuthPrompts> prompts;
};

// The registry of managed state. AppState is set once and never replaced.
class ManagedState {
 public:
  std::shared_ptr<DesktopLaunchQueue> queue;
  std::shared_ptr<ProfileImportState> preview_state;
  std::shared_ptr<SessionToolsState> tools;
  std::shared_ptr<StartupState> startup;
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
