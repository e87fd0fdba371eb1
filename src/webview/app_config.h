#pragma once
// The application configuration compiled into the executable, and the application context the
// shell is built from: the configuration with the embedded interface assets and the content
// security policy every page is served under. Nothing here is read from disk at run time.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webview/assets.h"

namespace webview {

// The scheme the interface is served from, and its one origin.
inline constexpr std::string_view kAssetScheme = "tarnwick-ui";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAppOrigin = "tarnwick-ui://localhost";

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowSettings {
  std::string_view label = "main";
  std::string_view title = "Ruvex";
  std::string_view page = "index.html";
  int width = 1280;
  int height = 820;
  int min_width = 900;
  int min_height = 580;
  bool visible_at_creation = false;
  bool decorations = true;
  bool resizable = true;
  Rgba background{9, 9, 11, 255};
};

struct AppIdentity {
  std::string_view product_name = "Ruvex";
  std::string_view version = "1.0.0";
  std::string_view authors = "Tarnwick";
  std::string_view description = "Cross-platform desktop SSH and SFTP workspace";
  std::string_view package_name = "zelva-term";
  std::string_view identifier = "org.tarnwick.Tarnwick";
};

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

struct AppConfig {
  AppIdentity identity;
  Version version;  // identity.version, parsed
  WindowSettings main_window;
  // The launch-link schemes registered for the desktop, in order.
  std::array<std::string_view, 2> deep_link_schemes{"ruvex", "tarnwick"};
  std::array<std::string_view, 5> icons{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"};
};

struct AppContext {
  AppConfig config;
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;
  std::string content_security_policy;
};

// "1.0.0" style versions: three decimal numbers without leading zeros. Throws core::Error.
Version parse_version(std::string_view text);

// The policy sent with every page: scripts and styles from the app's origin only (inline styles
// allowed, inline scripts not, plus the hashes of the app's own scripts), no network connections
// (the bridge is the script message handler, not a network endpoint), images from the origin and
// data: URLs, fonts from the origin, no frames, forms or base URL.
std::string content_security_policy(std::span<const std::string_view> script_hashes);

// Builds the context once at start-up. Throws core::Error when the compiled-in values are unusable
// (an unparsable version, no index page).
AppContext app_context();

// The default window icon: 32 × 32 RGBA pixels, row by row.
std::span<const std::uint8_t> window_icon_rgba();
// The same icon at 128 and 256 pixels, as PNG files, for the window manager's larger uses.
std::array<std::span<const std::uint8_t>, 2> window_icon_pngs();
inline constexpr int kWindowIconSize = 32;

}  // namespace webview
