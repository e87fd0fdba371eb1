#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "commands/desktop_launch.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "models/ssh_preferences.h"
#include "commands/startup.h"
#include "updater/version.h"

namespace commands {

namespace {

// The part both startup commands share: the check runs on the blocking pool (opening storage may
// wait on disk), and a check that ends abnormally is reported as not completed.
AsyncBody check_from_window(Args& args, bool retry) {
  commands::ManagedState* managed = &args.managed();
  core::Runtime* runtime = &args.runtime();
  return [managed, runtime, retry]() -> asio::awaitable<core::Json> {
    // The state lives as long as the registry; plain pointers keep the awaited expression free of
    // temporaries that need destroying.
    startup::StartupState* state = startup::startup_state(*managed).get();
    auto job = [state, managed, retry] { return state->check(retry, *managed); };
    asio::awaitable<startup::StartupStatus> pending = runtime->run_blocking(job);
    std::optional<startup::StartupStatus> status;
    try {
      status = co_await std::move(pending);
    } catch (const core::Error&) {
      throw;  // "Startup state unavailable"
    } catch (...) {
    }
    if (!status) throw core::Error(startup::kStartupCheckIncomplete);
    co_return to_json(*status);
  };
}

}  // namespace

AsyncBody get_startup_status(Args& args) {
  return check_from_window(args, false);
}

AsyncBody retry_startup(Args& args) {
  return check_from_window(args, true);
}

SyncBody take_desktop_launches(Args& args) {
  auto queue = args.queue();
  return [queue]() -> core::Json {
    core::Json ids = core::Json::array();
    for (auto& id : queue->take_at(queue->now())) ids.push_back(std::move(id));
    return ids;
  };
}

SyncBody get_app_version(Args&) {
  return [] { return core::Json(std::string(updater::current_version())); };
}

}  // namespace commands
