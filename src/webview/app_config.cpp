/*
 * Parses the compiled-in version strictly, builds the content security policy and assembles the
 * start-up context. It also exposes the embedded window icons.
 */
#include "webview/app_config.h"

#include <algorithm>
#include <cmath>
#include <charconv>

#include "core/error.h"

namespace webview {

Version parse_version(std::string_view text) {
  Version v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos) throw core::Error("invalid version `" + std::string(text) + "`");
    std::string_view part = rest.substr(0, end);
    if (part.empty() || (part.size() > 1 && part[0] == '0'))
      throw core::Error("invalid version `" + std::string(text) + "`");
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc() || ptr != part.data() + part.size())
      throw core::Error("invalid version `" + std::string(text) + "`");
    rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
  }
  return v;
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string script_src = "script-src 'self'";
  // Each hash follows 'self' as a separate space-separated source, in the order given.
  for (auto h : script_hashes) {
    script_src += ' ';
    script_src += h;
  }
  const std::string directives[] = {
      "default-src 'none'",
      script_src,
      "style-src 'self' 'unsafe-inline'",
      "connect-src 'none'",
      "img-src 'self' data:",
      "font-src 'self'",
      "base-uri 'none'",
      "form-action 'none'",
      "frame-ancestors 'none'",
  };
  std::string out;
  // Directives are joined with "; " and nothing trails the last one.
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

AppContext app_context() {
  AppContext context;
  context.config.version = parse_version(context.config.identity.version);
  context.assets = embedded_assets();
  context.script_hashes = script_hashes();
  // Start-up stops here rather than bringing up a window with no page to load.
  if (!find_asset("/index.html")) throw core::Error("the embedded assets have no index.html");
  context.content_security_policy = content_security_policy(context.script_hashes);
  return context;
}

namespace {

#include "webview/window_icons.inc"

// Ties the included byte array to 32 × 32 pixels at 4 bytes each when compiling.
static_assert(sizeof(kWindowIcon32Rgba) == kWindowIconSize * kWindowIconSize * 4);

}  // namespace

std::span<const std::uint8_t> window_icon_rgba() { return kWindowIcon32Rgba; }

std::array<std::span<const std::uint8_t>, 2> window_icon_pngs() { return {kWindowIcon128Png, kWindowIcon256Png}; }

}  // namespace webview
