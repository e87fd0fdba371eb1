#pragma once
// Remote path helpers the file drivers share: joining a directory and a name, and the hidden
// staged names used to replace a remote file without exposing a partial one.
#include <string>
#include <string_view>

namespace transfer {

// "/" + name for the root; otherwise the directory without trailing "/" characters, "/", the name.
std::string join_remote_path(std::string_view dir, std::string_view name);

// A hidden sibling of `destination` named ".zelvaterm-<tag>-<uuid>". Fails with
// "Invalid destination file path" when the destination has no usable file name.
std::string staged_remote_path(std::string_view destination, std::string_view tag);

}  // namespace transfer
