#include "core/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/error.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

namespace core {

namespace {

Error failure(int err, const std::string& context) {
  return context.empty() ? os_error(err) : os_error(err, context);
}

}  // namespace

std::string staged_sibling(const std::string& target, const std::string& staged_name) {
  const std::filesystem::path path(target);
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  return (dir / staged_name).string();
}

void write_through_staged(const std::string& target, const std::string& staged_name, std::string_view text,
                          mode_t mode, const std::string& context) {
  const std::string staged = staged_sibling(target, staged_name);
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) throw failure(errno, context);
  struct Staged {
    const std::string& path;
    bool done = false;
    ~Staged() {
      if (!done) ::unlink(path.c_str());
    }
  } cleanup{staged};
  if (int err = write_all(fd.get(), text.data(), text.size()); err != 0) throw failure(err, context);
  if (::fsync(fd.get()) != 0) throw failure(errno, context);
  // A network file system may report a failed write only when the file is closed.
  if (::close(fd.release()) != 0) throw failure(errno, context);
  if (::rename(staged.c_str(), target.c_str()) != 0) throw failure(errno, context);
  cleanup.done = true;
  const std::filesystem::path dir = std::filesystem::path(staged).parent_path();
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd) ::fsync(dirfd.get());
}

BoundedFile read_bounded_regular_file(const std::string& path, std::size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) throw os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno);
  BoundedFile out;
  if (!S_ISREG(st.st_mode)) {
    out.status = BoundedRead::NotRegular;
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    out.status = BoundedRead::OverCap;
    return out;
  }
  // One byte past the cap tells a file that grew after the check.
  out.bytes.assign(cap + 1, '\0');
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    ssize_t n = ::read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap) {
    out.status = BoundedRead::GrewPastCap;
    out.bytes.clear();
    return out;
  }
  out.bytes.resize(got);
  return out;
}

void replace_file(const std::string& path, std::string_view bytes, const std::string& failure) {
  write_through_staged(path, ".tarnwick-part-" + new_id(), bytes, 0600, failure);
}

}  // namespace core
