#pragma once
// Replacing a file the user sees, whole or not at all: the bytes go to a hidden staged name beside
// the destination, are flushed to disk and renamed into place, so a crash or a full disk never
// leaves a half-written file under the chosen name.
#include <string>
#include <string_view>

namespace core {

// Writes `bytes` to `path` through ".tarnwick-part-<uuid>" in the same folder (created 0600 with
// O_EXCL|O_NOFOLLOW), fsynced, renamed over `path`, then the folder synced. On failure the staged
// file is removed, `path` is untouched, and the error carries `failure` as its context.
void replace_file(const std::string& path, std::string_view bytes, const std::string& failure);

}  // namespace core
