#include "storage/local_disk.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/checked_text.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "core/unique_fd.h"

namespace storage::local_disk {

namespace {

struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

constexpr const char* kPathWhat = "Path";
constexpr const char* kNewPathWhat = "New path";
// Read failures one after another, with no entry between them, after which a listing gives up.
constexpr int kEntryFailuresInARow = 8;

[[noreturn]] void fail() { throw core::os_error(errno); }

std::string join(const std::string& dir, const std::string& name) {
  std::size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  std::string out = dir.substr(0, end);
  if (out != "/") out += '/';
  return out + name;
}

struct Child {
  std::string name;
  bool is_dir;
};

// The entries of an open directory other than "." and "..", with whether each is a directory
// itself (a link to one is not).
std::vector<Child> read_children(int dirfd) {
  core::UniqueFd copy(::dup(dirfd));
  if (!copy) fail();
  DirHandle dir(::fdopendir(copy.get()));
  if (!dir) fail();
  copy.release();  // the directory stream owns it now
  std::vector<Child> children;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail();
      is_dir = S_ISDIR(st.st_mode);
    }
    children.push_back({std::move(name), is_dir});
    errno = 0;
  }
  if (errno != 0) fail();
  return children;
}

// Removes everything below the directory open as dirfd. Each subdirectory is opened relative to
// its parent with O_NOFOLLOW, so a link swapped in for a directory is never walked into.
void remove_contents(int dirfd) {
  for (const auto& child : read_children(dirfd)) {
    if (child.is_dir) {
      core::UniqueFd fd(::openat(dirfd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) {
        if (errno != ENOTDIR && errno != ELOOP) fail();
        // No longer a directory: remove whatever it became as a single entry.
        if (::unlinkat(dirfd, child.name.c_str(), 0) != 0) fail();
        continue;
      }
      remove_contents(fd.get());
      fd.reset();
      if (::unlinkat(dirfd, child.name.c_str(), AT_REMOVEDIR) != 0) fail();
    } else {
      if (::unlinkat(dirfd, child.name.c_str(), 0) != 0) fail();
    }
  }
}

}  // namespace

std::vector<models::FileEntry> list_dir(const std::string& path) { return list_dir(path, ::readdir); }

std::vector<models::FileEntry> list_dir(const std::string& path, ReadEntry read_entry) {
  core::check_text(path, core::TextUse::Path, kPathWhat);
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) fail();
  const int fd = ::dirfd(dir.get());
  std::vector<models::FileEntry> entries;
  int failures_in_a_row = 0;
  while (true) {
    errno = 0;
    dirent* e = read_entry(dir.get());
    if (!e && errno == 0) break;
    if (!e) {
      // An entry that cannot be read is skipped and the reading goes on after it. A stream that
      // fails again and again cannot get past the bad place: a listing cut short there would look
      // complete, so it fails with the system's text instead.
      if (++failures_in_a_row >= kEntryFailuresInARow) fail();
      continue;
    }
    failures_in_a_row = 0;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    models::FileEntry entry;
    entry.name = core::to_valid_utf8(name);
    entry.path = core::to_valid_utf8(join(path, name));
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(st.st_mode);
      entry.size = static_cast<std::uint64_t>(st.st_size);
      // Seconds as the file system gives them: any 64-bit time, shown when a year 0001-9999.
      entry.modified = core::format_system_time(st.st_mtim.tv_sec);
      char perms[8];
      std::snprintf(perms, sizeof perms, "%o", static_cast<unsigned>(st.st_mode & 0777));
      entry.permissions = perms;
    }
    entries.push_back(std::move(entry));
  }
  models::sort_file_entries(entries);
  return entries;
}

void make_dirs(const std::string& path) {
  core::check_text(path, core::TextUse::Path, kPathWhat);
  if (path.empty()) throw core::os_error(ENOENT);
  // mkdir, with an existing directory (or link to one) counting as success.
  auto make = [&]() -> int {
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
  };
  int err = make();
  if (err == 0) return;
  if (err != ENOENT) throw core::os_error(err);
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash == std::string::npos) throw core::os_error(err);
  parent = slash == 0 ? "/" : parent.substr(0, slash);
  if (parent == path) throw core::os_error(err);
  make_dirs(parent);
  err = make();
  if (err != 0) throw core::os_error(err);
}

void rename_path(const std::string& old_path, const std::string& new_path) {
  core::check_text(old_path, core::TextUse::Path, kPathWhat);
  core::check_text(new_path, core::TextUse::Path, kNewPathWhat);
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) fail();
}

void remove(const std::string& path, bool is_dir) {
  core::check_text(path, core::TextUse::Path, kPathWhat);
  if (!is_dir) {
    if (::unlink(path.c_str()) != 0) fail();
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail();
  if (S_ISLNK(st.st_mode)) {
    // A link to a directory is removed as itself; what it points at is not touched.
    if (::unlink(path.c_str()) != 0) fail();
    return;
  }
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail();
  remove_contents(fd.get());
  fd.reset();
  if (::rmdir(path.c_str()) != 0) fail();
}

bool is_dir(const std::string& path) {
  // A path the system would read only in part names nothing: false, like every other failure.
  try {
    core::check_text(path, core::TextUse::Path, kPathWhat);
  } catch (const core::Error&) {
    return false;
  }
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string home_dir(const core::Environment& env) {
  if (auto home = env.get("HOME"); home && !home->empty()) return core::to_valid_utf8(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found && found->pw_dir && found->pw_dir[0] != '\0') return core::to_valid_utf8(found->pw_dir);
  throw core::Error("Unable to determine local home directory");
}

}  // namespace storage::local_disk
