#pragma once
// The origin lock: what the webview may load. Every navigation, of the page or of a frame in it
// (WebKit does not say which), must stay on the app's own origin; no new windows. A link the user
// clicked to an http(s) address is handed to the system browser by the backend instead of being
// loaded. (The content security policy refuses frames of any origin on top of this.)
#include <string_view>

namespace webview {

enum class NavigationVerdict { Allow, Refuse, OpenExternally };

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;  // window.open, target=_blank
  bool user_gesture = false;  // started by a click or key press of the user
};

bool is_app_uri(std::string_view uri);
// True for an absolute http:// or https:// address with a host.
bool is_web_uri(std::string_view uri);

NavigationVerdict navigation_verdict(const NavigationRequest& request);

}  // namespace webview
