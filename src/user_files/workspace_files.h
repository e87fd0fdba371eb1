#pragma once
// Workspace documents between the interface and files the user picks. The interface builds and
// reads the documents; here only their size, that they are JSON and their format marker and
// version are checked, and the text is written or read exactly as it is. Blocking parts (the
// dialogs, the disk) run on the pool.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/channel.h"

namespace workspace_files {

inline constexpr std::size_t kMaxWorkspaceFileBytes = 262144;
inline constexpr std::size_t kMaxSlugChars = 60;
inline constexpr const char* kWorkspaceFormat = "tarnwick.workspace";
inline constexpr const char* kFilterName = "Tarnwick workspace";

inline constexpr const char* kTooLarge = "Workspace file is too large";
inline constexpr const char* kUnsupported = "Unsupported Tarnwick workspace format or version";
inline constexpr const char* kNotRegular = "Choose a regular workspace JSON file under 256 KiB";
inline constexpr const char* kNotUtf8 = "Workspace file must be UTF-8";

using bridge::PickFiles;

// Size, JSON, then an object whose `format` is the marker and whose `version` is the integer 1;
// throws core::Error with the first failing check's message.
void check_workspace_document(std::string_view document);

// ASCII letters (lower-cased), digits, "-" and "_" kept, each space turned into "-", everything
// else dropped, at most 60 kept; then "-" and "_" trimmed from both ends.
std::string workspace_slug(std::string_view name);
// "tarnwick-{slug}.json", or "tarnwick-workspace.json" for an empty slug.
std::string default_file_name(std::string_view name);

// Writes through a hidden ".tarnwick-{uuid}.tmp" beside the destination, flushed and renamed into
// place; after a failure the destination is as it was and the temporary file is gone.
void write_workspace_file(const std::string& path, std::string_view text);
// Opens first and checks the open file (regular, within the cap), so a pipe or a device is refused
// instead of read; UTF-8 only; leading byte-order marks removed.
std::string read_workspace_file(const std::string& path);

// The commands' work after the checks: false / none when the dialog was cancelled.
bool save_workspace(std::string_view name, std::string_view document, const PickFiles& pick);
std::optional<std::string> pick_workspace(const PickFiles& pick);

}  // namespace workspace_files
