/*
 * Handlers for the local file system. They need no app state: each decodes its paths, then returns
 * a synchronous body that calls storage::local_disk and answers with its result or null.
 */
#include "commands/handlers.h"

#include "models/files.h"
#include "storage/local_disk.h"

namespace commands {

namespace local_disk = storage::local_disk;

SyncBody list_local_dir(Args& args) {
  auto path = args.text("path");
  return [=]() -> core::Json { return models::to_json(local_disk::list_dir(path)); };
}

SyncBody local_mkdir(Args& args) {
  auto path = args.text("path");
  return [=]() -> core::Json {
    local_disk::make_dirs(path);
    return nullptr;
  };
}

SyncBody local_rename(Args& args) {
  auto old_path = args.text("oldPath");
  auto new_path = args.text("newPath");
  return [=]() -> core::Json {
    local_disk::rename_path(old_path, new_path);
    return nullptr;
  };
}

SyncBody local_delete(Args& args) {
  auto path = args.text("path");
  auto is_dir = args.boolean("isDir");
  return [=]() -> core::Json {
    local_disk::remove(path, is_dir);
    return nullptr;
  };
}

SyncBody is_local_dir(Args& args) {
  auto path = args.text("path");
  return [=]() -> core::Json { return local_disk::is_dir(path); };
}

SyncBody list_local_drives(Args&) {
  // Always answers an empty array, whatever the call carries.
  return []() -> core::Json { return core::Json::array(); };
}

SyncBody get_local_home_dir(Args&) {
  // The home directory string is returned as a JSON string.
  return []() -> core::Json { return local_disk::home_dir(); };
}

}  // namespace commands
