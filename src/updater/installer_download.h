#pragma once
// The installer download: stream the body into a staged "<name>.part" beside the destination,
// hash it as it arrives, check the digest, move it into place and hand it to the desktop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/runtime.h"
#include "models/services.h"
#include "net/https_client.h"

namespace updater {

inline constexpr std::uint64_t kMaxInstallerBytes = 536870912;
inline constexpr std::size_t kInstallerReadSize = 32768;
inline constexpr std::chrono::milliseconds kDownloadLimit{300000};
inline constexpr std::chrono::milliseconds kProgressInterval{120};
// The name used when the address gives none: a Debian package, which the desktop's default
// handler shows in the software installer instead of running it.
inline constexpr std::string_view kDefaultInstallerName = "Ruvex-update.deb";
inline constexpr const char* kLaunchFailed = "Failed to open the installer with the desktop's default application";

// The last path component of the address before any "?", reduced to letters, digits, "-", "."
// and "_"; a hidden or empty result gives the default name.
std::string safe_filename_from_url(std::string_view url);

// The user's download folder: XDG's, else ~/Downloads, else the temporary directory.
std::filesystem::path downloads_folder();

// Opens the file with the desktop's default handler ("xdg-open"), never executing it; does not
// wait. Throws core::Error with kLaunchFailed over the reason.
void launch_file(const std::filesystem::path& path);

struct DownloadOptions {
  std::filesystem::path folder;
  net::ClientOptions client;
  std::chrono::milliseconds limit = kDownloadLimit;
  std::uint64_t max_bytes = kMaxInstallerBytes;
  std::chrono::milliseconds progress_interval = kProgressInterval;
  std::function<void(const models::UpdateDownloadProgress&)> progress;
  std::function<void(const std::filesystem::path&)> launch = launch_file;
};

// Returns the installer's path. `expected_sha256` blank or absent skips the digest check; the
// command layer only calls this with the digest of the last update check.
asio::awaitable<std::string> download_and_launch(core::Runtime& runtime, std::string url,
                                                 std::optional<std::string> expected_sha256, DownloadOptions options);

}  // namespace updater
