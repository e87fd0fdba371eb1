#pragma once
// The one check for outside text that becomes a path, a file name or a word on a protocol line.
// A C string ends at its first NUL, so "/a/victim\0/../other" reaches the system as "/a/victim";
// a CR or LF inside a protocol argument starts a command of its own. Such text is refused, with a
// message that names the value (quoted, at most its first 200 characters), before anything
// touches the disk or the network.
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

enum class TextUse {
  Path,         // a local or remote path: no NUL
  FileName,     // one entry of a directory: no NUL, no "/", and not "", "." or ".."
  ProtocolArg,  // a word sent to a peer (host, user name, command argument): no NUL, CR or LF
  Label,        // a name the user gives and sees (folder names, labels): no NUL
};

// Longest text accepted unless the caller names its own cap; the system's own PATH_MAX.
inline constexpr std::size_t kMaxCheckedTextBytes = 4096;

// Throws core::Error, its message starting with `what` ("Path", "Folder name"):
//   "{what} contains a NUL byte: "…""            every use
//   "{what} contains a line break: "…""          ProtocolArg (CR or LF)
//   "{what} must be a single name without "/": "…""   FileName
//   "{what} cannot be empty" / "{what} cannot be "." or "..""   FileName
//   "{what} is longer than {max_bytes} bytes"    every use
void check_text(std::string_view text, TextUse use, std::string_view what,
                std::size_t max_bytes = kMaxCheckedTextBytes);

// The text itself once check_text accepted it, for checking where the value is taken:
//   auto path = core::checked(args.text("path"), core::TextUse::Path, "Path");
inline std::string checked(std::string text, TextUse use, std::string_view what,
                           std::size_t max_bytes = kMaxCheckedTextBytes) {
  check_text(text, use, what, max_bytes);
  return text;
}

}  // namespace core
