#pragma once
// The local side of the file manager: plain file-system operations with the user's own rights.
// Paths are taken exactly as given (no "~" expansion, no root to stay within). Failures are
// core::Errors carrying the system's text, "{description} (os error {n})". A path the system would
// read only in part (a NUL byte) or that is longer than it takes is refused before any system call
// with core::check_text's message ("Path contains a NUL byte: …").
#include <dirent.h>
#include <string>
#include <vector>

#include "core/env.h"
#include "models/files.h"

namespace storage::local_disk {

// Directories first, then by lower-cased name; links are listed as themselves, never followed.
// An entry the system cannot read is left out and the listing goes on; a directory whose reading
// cannot get past a failure fails with the system's text rather than end short without a word.
std::vector<models::FileEntry> list_dir(const std::string& path);
// The step that reads a directory's next entry, with readdir's contract: nullptr with errno 0 at
// the end, nullptr with errno set for an entry the system could not read. Tests put a failing one
// in readdir's place, since a real read failure cannot be provoked at will on a local disk.
using ReadEntry = dirent* (*)(DIR*);
std::vector<models::FileEntry> list_dir(const std::string& path, ReadEntry read_entry);
// Creates the directory and every missing parent; an existing directory is success.
void make_dirs(const std::string& path);
void rename_path(const std::string& old_path, const std::string& new_path);
// is_dir: the directory and everything below it, never following a symbolic link (a link is
// removed as itself); otherwise the single file or link.
void remove(const std::string& path, bool is_dir);
// The path's own status (links not followed) says directory; false on any failure.
bool is_dir(const std::string& path);
// HOME when set and not empty, else the user database's home directory.
std::string home_dir(const core::Environment& env = core::process_environment());

}  // namespace storage::local_disk
