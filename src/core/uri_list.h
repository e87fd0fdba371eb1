#pragma once
// The local paths named by a text/uri-list, the form in which other applications hand over files
// dropped on the window. Only file: URIs of this machine count (no host, or "localhost"); other
// schemes, remote hosts, relative paths and paths holding a NUL once decoded are left out and
// counted, so the page can say that something was not taken.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Bounds on what one drop may carry: the text and the number of paths taken from it.
inline constexpr std::size_t kUriListMaxBytes = 1u << 20;
inline constexpr std::size_t kUriListMaxPaths = 4096;

struct DroppedPaths {
  std::vector<std::string> paths;
  std::size_t refused = 0;
};

DroppedPaths paths_from_uri_list(std::string_view text);

// The file: URI of an absolute local path (every byte outside the unreserved set and "/" is
// percent-encoded), as a drop source would write it.
std::string file_uri(std::string_view path);

}  // namespace core
