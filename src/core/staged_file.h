#pragma once
// Writing a file the user sees so that it is never seen half written: the text goes to a hidden
// sibling first, is flushed to the device and then renamed over the destination in one step.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace core {

// Writes `text` to `target` through the sibling `staged_name` (one name, no "/"), created new
// (O_EXCL, never through a link) with `mode` before the umask. A failure of the create, the
// write, the flush, the close or the rename throws os_error(errno, context) (no outer message
// when context is empty); after a failure past the create the staged file is removed, and the
// destination is left as it was. The directory is flushed after the rename where it can be.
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
