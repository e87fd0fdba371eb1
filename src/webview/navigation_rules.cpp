/*
 * Decides what the webview may load. is_app_uri accepts the app origin, ignoring case, only when
 * the origin is followed by nothing, a path, a query or a fragment. is_web_uri accepts http or
 * https with a non-empty host and no space or control characters. navigation_verdict loads app
 * URIs in the same window, sends user-started web links outside and refuses the rest.
 */
#include "webview/navigation_rules.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "webview/app_config.h"

namespace webview {

namespace {

// Characters are cast to unsigned char before tolower, whose behaviour on negative values is
// undefined.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  // The origin must end right after the host: "tarnwick-ui://localhost.evil/" or
  // "tarnwick-ui://localhost:80/" are other origins.
  if (!starts_with_nocase(uri, kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_web_uri(std::string_view uri) {
  std::string_view rest;
  if (starts_with_nocase(uri, "https://"))
    rest = uri.substr(8);
  else if (starts_with_nocase(uri, "http://"))
    rest = uri.substr(7);
  else
    return false;
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return false;
  // The whole URI is checked, not only the host.
  return std::none_of(uri.begin(), uri.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

NavigationVerdict navigation_verdict(const NavigationRequest& request) {
  // An app URI asked for as a new window falls through and, not being a web URI, is refused.
  if (!request.new_window && is_app_uri(request.uri)) return NavigationVerdict::Allow;
  return is_web_uri(request.uri) && request.user_gesture ? NavigationVerdict::OpenExternally
                                                         : NavigationVerdict::Refuse;
}

}  // namespace webview
