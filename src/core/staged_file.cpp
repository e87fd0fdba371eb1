#include "core/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/error.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

namespace core {

void replace_file(const std::string& path, std::string_view bytes, const std::string& failure) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  const std::string staged = (dir / (".tarnwick-part-" + new_id())).string();
  UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw os_error(errno, failure);
  struct Staged {
    const std::string& path;
    bool done = false;
    ~Staged() {
      if (!done) ::unlink(path.c_str());
    }
  } cleanup{staged};
  if (int err = write_all(fd.get(), bytes.data(), bytes.size()); err != 0) throw os_error(err, failure);
  if (::fsync(fd.get()) != 0) throw os_error(errno, failure);
  fd.reset();
  if (::rename(staged.c_str(), path.c_str()) != 0) throw os_error(errno, failure);
  cleanup.done = true;
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd) ::fsync(dirfd.get());
}

}  // namespace core
