#pragma once
// Landing a file on disk so that it is never seen half written: the bytes go to a hidden sibling
// first, are flushed to the device, and the sibling is then renamed over the destination in one
// step, after which the directory holding both is flushed too.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace core {

// One file on its way to its destination. The steps run in this order and only in it: write,
// sync (the data on the device), place (close, rename over the destination, flush the directory).
// Until it is placed, destroying it or abandon() closes and removes the staged file, and the
// destination is left as it was. Every step's failure throws os_error(errno) with no outer
// message: the caller names the step that failed for its user.
class StagedFile {
 public:
  StagedFile() = default;
  // Creates the sibling `staged_name` (one name, no "/") of `target` new (O_EXCL, never through a
  // link), with `mode` before the umask. Nothing is left behind when it fails.
  StagedFile(std::string target, const std::string& staged_name, mode_t mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  // The open staged file, for a caller that writes or reserves space itself.
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }

  // All of `size` bytes at the file's current end.
  void write(const void* data, std::size_t size);
  // The data written so far reaches the device (fsync).
  void sync();
  // The caller synced fd() itself (on a thread of its own, beside other work): place() does not
  // sync again.
  void mark_synced() { synced_ = true; }
  // Syncs unless done, closes (a network file system may report a failed write only then),
  // renames over the destination and flushes the directory where it can. After a failure the
  // staged file is removed as on abandon().
  void place();
  // Closes and removes the staged file now; nothing once it is placed.
  void abandon() noexcept;

 private:
  std::string target_;
  std::string path_;  // empty once placed or abandoned
  UniqueFd fd_;
  bool synced_ = false;
};

// Writes `text` to `target` through the sibling `staged_name` created with `mode` before the
// umask (see StagedFile). A failure of any step throws os_error(errno, context) (no outer message
// when context is empty), with the staged file removed and the destination left as it was.
void write_through_staged(const std::string& target, const std::string& staged_name, std::string_view text,
                          mode_t mode, const std::string& context = {});

// The staged sibling's path for a destination: its last component replaced by `staged_name`.
std::string staged_sibling(const std::string& target, const std::string& staged_name);

// write_through_staged with a fresh ".tarnwick-part-<uuid>" sibling, created 0600: for files the
// user saves that may hold secrets (terminal output, backups).
void replace_file(const std::string& path, std::string_view bytes, const std::string& failure);

}  // namespace core

namespace core {

// Reading a file the user picked without trusting what the name points at: it is opened first
// (non-blocking, so a named pipe with no writer does not wait; never as a controlling terminal)
// and the open file is judged with fstat, then at most `cap` + 1 bytes are read.
enum class BoundedRead { Ok, NotRegular, OverCap, GrewPastCap };
struct BoundedFile {
  BoundedRead status = BoundedRead::Ok;
  std::string bytes;  // the whole file when status is Ok
};
// Open, fstat and read failures throw os_error(errno).
BoundedFile read_bounded_regular_file(const std::string& path, std::size_t cap);

}  // namespace core
