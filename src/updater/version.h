#pragma once
#include <string_view>

namespace updater {
// The running version: reported to the interface, compared by the update check, sent as the
// User-Agent of the HTTPS clients.
inline constexpr std::string_view kCurrentVersion = "1.0.0";
inline std::string_view current_version() { return kCurrentVersion; }
}  // namespace updater
