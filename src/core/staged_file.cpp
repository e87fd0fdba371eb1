/*
 * Writes a file by creating a new sibling beside the destination, filling it, fsyncing it, and
 * then renaming it over the destination, so readers see either the old file or the whole new one.
 * StagedFile owns the descriptor and the staged path. While path_ is non-empty the staged file
 * exists and abandon() will unlink it, so clearing path_ at the rename is what protects the placed
 * file. write_through_staged and replace_file drive one StagedFile through every step.
 * read_bounded_regular_file judges an already opened descriptor, not the name.
 */
#include "core/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/error.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

namespace core {

std::string staged_sibling(const std::string& target, const std::string& staged_name) {
  const std::filesystem::path path(target);
  // A bare name such as "notes.txt" has no parent, so its sibling becomes "./<staged_name>".
  // "/a/b.txt" gives "/a/<staged_name>".
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  return (dir / staged_name).string();
}

StagedFile::StagedFile(std::string target, const std::string& staged_name, mode_t mode)
    : target_(std::move(target)), path_(staged_sibling(target_, staged_name)) {
  // With O_EXCL, an existing file of that name makes the open fail instead of being overwritten.
  // O_NOFOLLOW refuses a symlink at that name.
  fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd_) throw os_error(errno);
}

// The moved-from object is left with an empty path_, so its destructor unlinks nothing.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)),
      synced_(other.synced_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file this object was staging is removed before it takes over another one.
    abandon();
    target_ = std::move(other.target_);
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
    synced_ = other.synced_;
  }
  return *this;
}

StagedFile::~StagedFile() { abandon(); }

void StagedFile::write(const void* data, std::size_t size) {
  if (int err = write_all(fd_.get(), data, size); err != 0) throw os_error(err);
}

void StagedFile::sync() {
  if (::fsync(fd_.get()) != 0) throw os_error(errno);
  synced_ = true;
}

void StagedFile::place() {
  struct AbandonOnFailure {
    StagedFile& file;
    ~AbandonOnFailure() { file.abandon(); }
  } cleanup{*this};
  if (!synced_) sync();
  if (fd_.close() != 0) throw os_error(errno);
  if (::rename(path_.c_str(), target_.c_str()) != 0) throw os_error(errno);
  const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  // Cleared straight after the rename, so the cleanup's abandon() leaves the placed file alone.
  path_.clear();
  // The rename is in the directory's data: flushed, it survives a crash too.
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure to flush the directory is ignored, because the file is already in place.
  if (dirfd) ::fsync(dirfd.get());
}

void StagedFile::abandon() noexcept {
  fd_.reset();
  if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
}

void write_through_staged(const std::string& target, const std::string& staged_name, std::string_view text,
                          mode_t mode, const std::string& context) {
  try {
    StagedFile file(target, staged_name, mode);
    file.write(text.data(), text.size());
    file.place();
  } catch (Error& e) {
    if (context.empty()) throw;
    // The context is attached to whichever step failed. Exceptions that are not Error pass through
    // unchanged.
    throw std::move(e).context(context);
  }
}

BoundedFile read_bounded_regular_file(const std::string& path, std::size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) throw os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno);
  BoundedFile out;
  // The type is read from the descriptor already open, so what gets read is the file that was
  // judged.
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
  // Each call gets a new id and so its own staged name, which O_EXCL needs to be unused.
  write_through_staged(path, ".tarnwick-part-" + new_id(), bytes, 0600, failure);
}

}  // namespace core
