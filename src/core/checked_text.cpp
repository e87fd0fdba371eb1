/*
 * Checks text from outside against the rules of its use and throws an Error whose message names
 * the value. Every use goes through the length check, then the NUL check, then the rules of its
 * own use.
 */
#include "core/checked_text.h"

#include "core/error.h"
#include "core/text.h"

namespace core {

void check_text(std::string_view text, TextUse use, std::string_view what, std::size_t max_bytes) {
  const std::string name(what);
  // The length first: a value too long to show is not scanned or quoted whole.
  if (text.size() > max_bytes)
    throw Error(name + " is longer than " + std::to_string(max_bytes) + " bytes");
  if (text.find('\0') != std::string_view::npos) throw Error(name + " contains a NUL byte: " + quoted(text));
  switch (use) {
    case TextUse::ProtocolArg:
      if (text.find_first_of("\r\n") != std::string_view::npos)
        throw Error(name + " contains a line break: " + quoted(text));
      break;
    case TextUse::FileName:
      // Only FileName refuses empty text; an empty Path, ProtocolArg or Label passes.
      if (text.empty()) throw Error(name + " cannot be empty");
      if (text == "." || text == "..") throw Error(name + " cannot be \".\" or \"..\"");
      if (text.find('/') != std::string_view::npos)
        throw Error(name + " must be a single name without \"/\": " + quoted(text));
      break;
    case TextUse::Path:
    // These two need nothing beyond the length and NUL checks above.
    case TextUse::Label:
      break;
  }
}

}  // namespace core
