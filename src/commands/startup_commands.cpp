#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "ssh_preferences.h"
#include "updater/version.h"

namespace commands {

AsyncBody get_startup_status(Args& args) {
  return unavailable_async(args);
}

AsyncBody retry_startup(Args& args) {
  return unavailable_async(args);
}

SyncBody take_desktop_launches(Args& args) {
  [[maybe_unused]] auto queue = args.queue();
  return unavailable_sync(args);
}

SyncBody get_app_version(Args&) {
  return [] { return core::Json(std::string(updater::current_version())); };
}

}  // namespace commands
