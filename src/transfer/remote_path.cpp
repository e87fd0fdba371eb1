/*
 * Joins a remote directory with a name, and names a hidden staged sibling for a destination by
 * joining a new unique name onto the destination's own directory. That way the staged file sits
 * beside the file it will replace.
 */
#include "transfer/remote_path.h"

#include "core/error.h"
#include "core/uuid.h"

namespace transfer {

std::string join_remote_path(std::string_view dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

std::string staged_remote_path(std::string_view destination, std::string_view tag) {
  auto slash = destination.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view{} : destination.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? destination : destination.substr(slash + 1);
  // This refuses "dir/", "." and "..", none of which names a file.
  if (name.empty() || name == "." || name == "..") throw core::Error("Invalid destination file path");
  std::string staged = ".zelvaterm-" + std::string(tag) + "-" + core::new_id();
  if (slash == std::string_view::npos) return staged;
  return join_remote_path(parent, staged);
}

}  // namespace transfer
