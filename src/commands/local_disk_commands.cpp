#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "ssh_preferences.h"

namespace commands {

SyncBody list_local_dir(Args& args) {
  [[maybe_unused]] auto path = args.text("path");
  return unavailable_sync(args);
}

SyncBody local_mkdir(Args& args) {
  [[maybe_unused]] auto path = args.text("path");
  return unavailable_sync(args);
}

SyncBody local_rename(Args& args) {
  [[maybe_unused]] auto old_path = args.text("oldPath");
  [[maybe_unused]] auto new_path = args.text("newPath");
  return unavailable_sync(args);
}

SyncBody local_delete(Args& args) {
  [[maybe_unused]] auto path = args.text("path");
  [[maybe_unused]] auto is_dir = args.boolean("isDir");
  return unavailable_sync(args);
}

SyncBody is_local_dir(Args& args) {
  [[maybe_unused]] auto path = args.text("path");
  return unavailable_sync(args);
}

SyncBody list_local_drives(Args& args) {
  return unavailable_sync(args);
}

SyncBody get_local_home_dir(Args& args) {
  return unavailable_sync(args);
}

}  // namespace commands
