#include "storage/data_dir.h"

#include <cerrno>
#include <sys/stat.h>

#include "core/error.h"

namespace storage {

std::optional<std::filesystem::path> resolve_app_data_dir(const core::Environment& env) {
  // XDG base directories must be absolute; a relative XDG_DATA_HOME is ignored.
  if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
    return std::filesystem::path(*xdg) / kAppDirName;
  if (auto home = env.get("HOME"); home && !home->empty() && (*home)[0] == '/')
    return std::filesystem::path(*home) / ".local" / "share" / kAppDirName;
  return std::nullopt;
}

void create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) throw core::os_error(ENOENT);
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    // Follows a link on purpose: a data directory that is a link to a directory is usable.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw core::os_error(EEXIST);
  }
  if (err != ENOENT) throw core::os_error(err);
  auto parent = dir.parent_path();
  if (parent == dir || parent.empty()) throw core::os_error(err);
  create_private_dirs(parent);
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  }
  throw core::os_error(err);
}

}  // namespace storage
