#include "commands/startup.h"

#include "storage/data_dir.h"
#include "storage/vault.h"

namespace startup {

core::Json to_json(const StartupStatus& status) {
  core::Json j = core::Json::object();
  if (status.ready) {
    j["status"] = "ready";
    return j;
  }
  j["status"] = "recovery";
  switch (status.reason) {
    case RecoveryReason::DataDirectory: j["reason"] = "dataDirectory"; break;
    case RecoveryReason::VaultKey: j["reason"] = "vaultKey"; break;
    case RecoveryReason::Storage: j["reason"] = "storage"; break;
  }
  if (status.data_directory) j["dataDirectory"] = *status.data_directory;
  return j;
}

StartupStatus open_storage(commands::ManagedState& managed, const storage::StoreDeps& deps,
                           std::shared_ptr<const transfer::FtpsTrust> ftps_trust) {
  auto dir = storage::resolve_app_data_dir(*deps.env);
  if (!dir) return StartupStatus{false, RecoveryReason::DataDirectory, std::nullopt};
  std::shared_ptr<storage::HostStore> store;
  try {
    store = storage::HostStore::open(*dir, deps);
  } catch (const core::Error& e) {
    // The error is not shown: the interface offers recovery by reason, with the directory.
    RecoveryReason reason = e.is(storage::kVaultStartupError) ? RecoveryReason::VaultKey : RecoveryReason::Storage;
    return StartupStatus{false, reason, core::to_valid_utf8(dir->native())};
  } catch (const std::exception&) {
    return StartupStatus{false, RecoveryReason::Storage, core::to_valid_utf8(dir->native())};
  }
  managed.register_app_state(commands::make_app_state(std::move(store), std::move(ftps_trust)));
  return StartupStatus::ready_status();
}

StartupStatus StartupState::check(bool retry, commands::ManagedState& managed) {
  std::lock_guard lock(mutex_);
  if (poisoned_) throw core::Error(kStartupStateUnavailable);
  if (cached_ && (!retry || cached_->ready)) return *cached_;
  try {
    cached_ = open_storage(managed, deps_, ftps_trust_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
  return *cached_;
}

std::shared_ptr<StartupState> startup_state(commands::ManagedState& managed) {
  // The shell registers the state before any command can run; this only covers a shell (or a
  // test) that did not, and keeps two first callers from creating two.
  static std::mutex creation;
  std::lock_guard lock(creation);
  if (!managed.startup) managed.startup = std::make_shared<StartupState>();
  return managed.startup;
}

void run_startup_check(commands::ManagedState& managed) {
  try {
    startup_state(managed)->check(false, managed);
  } catch (...) {
    // The outcome waits in StartupState; start-up goes on whatever happened.
  }
}

}  // namespace startup
