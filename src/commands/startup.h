#pragma once
// The startup check: creates the data directory, loads or safely creates the vault key, opens the
// host store, and on success registers AppState once. On failure it records a recovery reason that
// the interface reads with get_startup_status and may retry with retry_startup.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/app_state.h"
#include "core/json.h"
#include "storage/hosts.h"

namespace startup {

enum class RecoveryReason : std::uint8_t { DataDirectory, VaultKey, Storage };

struct StartupStatus {
  bool ready = false;
  RecoveryReason reason = RecoveryReason::Storage;  // recovery only
  std::optional<std::string> data_directory;         // recovery with a resolved directory only

  static StartupStatus ready_status() { return StartupStatus{true, RecoveryReason::Storage, std::nullopt}; }
  bool operator==(const StartupStatus&) const = default;
};

// {"status":"ready"} or {"status":"recovery","reason":…[,"dataDirectory":…]}.
core::Json to_json(const StartupStatus& status);

inline constexpr const char* kStartupStateUnavailable = "Startup state unavailable";
inline constexpr const char* kStartupCheckIncomplete = "Startup check could not be completed";

// The cached outcome of the check. The mutex is held for the whole opening of storage, so a status
// or retry call that arrives meanwhile waits for that attempt and sees its result.
class StartupState {
 public:
  // The file manager of the AppState it registers trusts `ftps_trust` (transfer/ftps_trust.h).
  explicit StartupState(storage::StoreDeps deps = {},
                        std::shared_ptr<const transfer::FtpsTrust> ftps_trust = transfer::compiled_in_ftps_roots())
      : deps_(deps), ftps_trust_(std::move(ftps_trust)) {}

  // Returns the cached status unless there is none, or retry is asked after a recovery; then opens
  // storage and caches the outcome. Once ready, storage is never opened again. Fails with
  // "Startup state unavailable" after an earlier check ended abnormally.
  StartupStatus check(bool retry, commands::ManagedState& managed);

 private:
  std::mutex mutex_;
  bool poisoned_ = false;                // guarded by mutex_
  std::optional<StartupStatus> cached_;  // guarded by mutex_
  const storage::StoreDeps deps_;
  const std::shared_ptr<const transfer::FtpsTrust> ftps_trust_;
};

// Opens storage and registers AppState on success, its FTPS connects trusting `ftps_trust`;
// never fails.
StartupStatus open_storage(commands::ManagedState& managed, const storage::StoreDeps& deps,
                           std::shared_ptr<const transfer::FtpsTrust> ftps_trust);

// The registered StartupState, created (with the real clock, random source and environment) when
// the shell has not registered one.
std::shared_ptr<StartupState> startup_state(commands::ManagedState& managed);

// Runs from the setup hook when the main loop starts. Never throws.
void run_startup_check(commands::ManagedState& managed);

// Defined in app_state.cpp: the application state around an opened host store. The session
// manager, file manager and authentication prompts are filled in as those subsystems land.

}  // namespace startup
