#pragma once
// Saving text the interface made (terminal recordings, buffer exports) to a file the user picks in
// the native save dialog. Blocking (the dialog waits for the user): run it on the pool.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge/channel.h"

namespace text_files {

// Larger texts are refused before any dialog opens: a recording that long is better cut short.
inline constexpr std::size_t kMaxTextFileBytes = 64u << 20;
inline constexpr std::size_t kMaxNameBytes = 200;
inline constexpr std::size_t kMaxExtensionChars = 16;

inline constexpr const char* kInvalidName = "Invalid file name";
inline constexpr const char* kInvalidExtension = "Invalid file extension";
inline constexpr const char* kTooLarge = "Text file is too large";
inline constexpr const char* kNotLocal = "Expected a local file path";
inline constexpr const char* kWriteFailed = "Failed to save text file";

using bridge::PickFiles;

struct SaveTextRequest {
  std::string name;                      // the suggested file name, without the extension
  std::string text;                      // the file's whole content, UTF-8
  std::optional<std::string> extension;  // without the dot; none for a file without one
};

// Checks the request and makes the dialog: the suggested name (with ".extension" added unless the
// name ends with it already) and a filter for the extension. Throws the messages above.
bridge::FileDialogRequest save_dialog(const SaveTextRequest& request);

// Asks for the destination and writes the text there through a staged file; false when the user
// cancelled the dialog.
bool save_text_file(const SaveTextRequest& request, const PickFiles& pick);

}  // namespace text_files
