#pragma once
// What the update commands share: where the manifest comes from (the production address; under
// --automation a closed loopback port, or in the test executable a test server and its CA) and the
// installer the last check offered, which is the only one a download may fetch.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "net/tls.h"

namespace updater {

struct UpdateSource {
  std::string manifest_url;
  net::TlsTrust trust;
  // Set only under --automation: the installer is recorded instead of opened, and lands here.
  std::function<void(const std::filesystem::path&)> launch;
  std::filesystem::path folder;
};

struct OfferedInstaller {
  std::string url;
  std::optional<std::string> sha256;
};

class UpdateState {
 public:
  UpdateState();

  UpdateSource source() const;
  void set_source(UpdateSource source);

  // The installer of the latest check, or none when it offered none.
  void remember(std::optional<OfferedInstaller> offer);
  std::optional<OfferedInstaller> offered() const;

 private:
  mutable std::mutex mutex_;  // guards both fields
  UpdateSource source_;
  std::optional<OfferedInstaller> offered_;
};

inline constexpr const char* kNoOffer = "No installer was offered by an update check; check for updates first";
inline constexpr const char* kNotOffered = "Only the installer offered by the last update check can be downloaded";
inline constexpr const char* kNoDigest =
    "The update check gave no SHA-256 digest for this installer, so it is not downloaded; use the download page";
inline constexpr const char* kDigestDiffers = "The expected SHA-256 differs from the one the update check gave";

// The digest a download must be verified against, after the checks above (throws core::Error).
std::string vet_download(const std::optional<OfferedInstaller>& offered, std::string_view url,
                         const std::optional<std::string>& expected_sha256);

}  // namespace updater
