#pragma once
// Where the application keeps hosts.db and vault.key: $XDG_DATA_HOME/tarnwick, or
// ~/.local/share/tarnwick when that is unset or not absolute. Created 0700: it holds the host
// inventory and the key that opens its secrets.
#include <filesystem>
#include <optional>

#include "core/env.h"

namespace storage {

inline constexpr const char* kAppDirName = "tarnwick";

// Nothing when neither XDG_DATA_HOME nor HOME gives an absolute directory.
std::optional<std::filesystem::path> resolve_app_data_dir(const core::Environment& env);

// Creates the directory and every missing parent, each with mode 0700; an existing directory is
// fine. Fails with the operating system's error.
void create_private_dirs(const std::filesystem::path& dir);

}  // namespace storage
