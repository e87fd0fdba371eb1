/*
 * Validates a text-save request and builds the save dialog. It asks the caller's picker for a
 * destination and writes the text there with core::replace_file. Validation runs before any dialog
 * opens.
 */
#include "user_files/text_file_save.h"

#include <algorithm>

#include "core/error.h"
#include "core/staged_file.h"
#include "core/text.h"

namespace text_files {

namespace {

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || !core::is_valid_utf8(name)) return false;
  // A name made only of spaces is refused. Bytes at 0x80 and above pass, since the UTF-8 check has
  // already run.
  if (name == "." || name == ".." || name.find_first_not_of(' ') == std::string::npos) return false;
  // The dialog takes it as a name inside the folder the user picks: no separators, no controls.
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || u < 0x20 || u == 0x7f;
  });
}

bool valid_extension(const std::string& extension) {
  if (extension.empty() || extension.size() > kMaxExtensionChars) return false;
  return std::all_of(extension.begin(), extension.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

bridge::FileDialogRequest save_dialog(const SaveTextRequest& request) {
  if (!valid_name(request.name)) throw core::Error(kInvalidName);
  if (request.extension && !valid_extension(*request.extension)) throw core::Error(kInvalidExtension);
  if (request.text.size() > kMaxTextFileBytes) throw core::Error(kTooLarge);

  bridge::FileDialogRequest dialog;
  dialog.kind = bridge::FileDialogKind::Save;
  std::string suggested = request.name;
  if (request.extension) {
    const std::string suffix = "." + *request.extension;
    // The match is case-sensitive and the name must be longer than the suffix. So "notes.txt"
    // stays as it is, "NOTES.TXT" becomes "NOTES.TXT.txt", and ".txt" becomes ".txt.txt".
    const bool has_suffix =
        suggested.size() > suffix.size() && suggested.compare(suggested.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!has_suffix) suggested += suffix;
    // The filter label upper-cases ASCII only: extension "md" gives "MD files".
    dialog.filters.push_back({upper(*request.extension) + " files", {*request.extension}});
  }
  dialog.suggested_name = std::move(suggested);
  return dialog;
}

bool save_text_file(const SaveTextRequest& request, const PickFiles& pick) {
  auto dialog = save_dialog(request);
  auto picked = pick(dialog);
  if (!picked) return false;
  // A picker that returns an empty list is treated like a relative path and refused.
  const std::string location = picked->empty() ? std::string() : picked->front();
  if (location.empty() || location.front() != '/') throw core::Error(kNotLocal);
  core::replace_file(location, request.text, kWriteFailed);
  return true;
}

}  // namespace text_files
