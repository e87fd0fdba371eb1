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
  if (!find_asset("/index.html")) throw core::Error("the embedded assets have no index.html");
  context.content_security_policy = content_security_policy(context.script_hashes);
  return context;
}

namespace {

// Distance from point p to the segment a-b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  double x = ax + t * dx - px, y = ay + t * dy - py;
  return std::sqrt(x * x + y * y);
}

std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> draw_icon() {
  // A dark rounded tile with a prompt: "›_".
  std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> px{};
  const double radius = 7;
  for (int y = 0; y < kWindowIconSize; ++y)
    for (int x = 0; x < kWindowIconSize; ++x) {
      double cx = x + 0.5, cy = y + 0.5;
      double qx = std::max({radius - cx, cx - (kWindowIconSize - radius), 0.0});
      double qy = std::max({radius - cy, cy - (kWindowIconSize - radius), 0.0});
      double outside = std::sqrt(qx * qx + qy * qy) - radius;
      double tile = std::clamp(0.5 - outside, 0.0, 1.0);
      double glyph = std::min({segment_distance(cx, cy, 9, 10, 15.5, 16), segment_distance(cx, cy, 15.5, 16, 9, 22),
                               segment_distance(cx, cy, 17.5, 22, 24, 22)});
      double ink = std::clamp(1.75 - glyph, 0.0, 1.0);
      std::uint8_t* p = &px[(y * kWindowIconSize + x) * 4];
      p[0] = static_cast<std::uint8_t>(24 + (45 - 24) * ink);
      p[1] = static_cast<std::uint8_t>(24 + (212 - 24) * ink);
      p[2] = static_cast<std::uint8_t>(27 + (191 - 27) * ink);
      p[3] = static_cast<std::uint8_t>(255 * tile);
    }
  return px;
}

}  // namespace

std::span<const std::uint8_t> window_icon_rgba() {
  static const auto icon = draw_icon();
  return icon;
}

}  // namespace webview
