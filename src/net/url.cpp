/*
 * Vets https addresses into host, port and path, and computes the next address after a redirect.
 * Each refusal throws core::Error carrying the caller's message from UrlMessages.
 */
#include "net/url.h"

#include "core/error.h"
#include "core/text.h"
#include "net/numbers.h"

namespace net {

namespace {
constexpr std::string_view kHttps = "https://";
}

HostPort split_authority(std::string_view authority, std::uint16_t default_port, const std::string& port_message) {
  auto colon = authority.rfind(':');
  // "host:8443" splits into host and 8443. "::1" or "[::1]:8443" keep the whole text as host with
  // default_port, because another ':' precedes the last one.
  if (colon == std::string_view::npos || authority.substr(0, colon).find(':') != std::string_view::npos)
    return {std::string(authority), default_port};
  try {
    auto port = static_cast<std::uint16_t>(parse_decimal(authority.substr(colon + 1), UINT16_MAX));
    return {std::string(authority.substr(0, colon)), port};
  } catch (core::Error& e) {
    // Keeps the number parser's reason, e.g. "too large" for "host:70000", under the port message.
    throw std::move(e).context(port_message);
  }
}

HttpsTarget parse_https_url(std::string_view text, const UrlMessages& messages) {
  text = core::trim(text);
  if (!text.starts_with(kHttps)) throw core::Error(messages.scheme);
  std::string_view rest = text.substr(kHttps.size());
  if (rest.find_first_of("\r\n ") != std::string_view::npos) throw core::Error(messages.characters);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) throw core::Error(messages.missing_host);
  if (authority.find('@') != std::string_view::npos) throw core::Error(messages.userinfo);
  HostPort hp = split_authority(authority, 443, messages.port);
  if (hp.host.empty()) throw core::Error(messages.empty_host);
  return {std::move(hp.host), std::move(path), hp.port};
}

std::string resolve_redirect(std::string_view current, std::string_view location, const UrlMessages& messages) {
  if (location.size() > kHttps.size() && location.starts_with(kHttps)) return std::string(location);
  if (location.starts_with("/")) {
    HttpsTarget target = parse_https_url(current, messages);
    std::string next = std::string(kHttps) + target.host;
    if (target.port != 443) next += ":" + std::to_string(target.port);
    return next + std::string(location);
  }
  throw core::Error(messages.redirect + std::string(location));
}

}  // namespace net
