#pragma once
// The update check: fetch the manifest from the update server, compare its version with ours,
// and pick this platform's installer, keeping only addresses and digests that can be trusted.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "models/services.h"
#include "net/http_message.h"
#include "net/https_client.h"

namespace updater {

inline constexpr std::string_view kUpdateHost = "updates.tarnwick.app";
inline constexpr std::string_view kManifestUrl = "https://updates.tarnwick.app/latest.json";
inline constexpr std::size_t kMaxManifestBytes = 262144;
inline constexpr std::size_t kManifestReadSize = 8192;
inline constexpr std::chrono::milliseconds kCheckLimit{12000};

// "linux-x86_64" or "linux-aarch64", by the architecture this program was built for.
std::string_view platform_key();

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
};
std::optional<Version> parse_version(std::string_view text);
bool is_newer_version(std::string_view current, std::string_view candidate);
// Trimmed, leading "v"/"V" removed.
std::string clean_version(std::string_view text);

// Reads the manifest text; "Invalid update manifest JSON" over the reader's reason.
models::UpdateManifest parse_manifest(std::span<const std::uint8_t> body);

// The result the interface gets for a manifest.
models::UpdateCheckResult map_manifest(const models::UpdateManifest& manifest, std::string_view manifest_url,
                                       std::string_view platform);

// The manifest body: status checked, size bounded as received, chunked bodies decoded.
asio::awaitable<net::Bytes> fetch_json_bytes(std::string url, const net::ClientOptions& client);

// The whole check under its time limit.
asio::awaitable<models::UpdateCheckResult> check_for_update(std::string manifest_url, net::ClientOptions client,
                                                            std::chrono::milliseconds limit = kCheckLimit);

}  // namespace updater
