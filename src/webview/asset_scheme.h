#pragma once
// Serves the embedded interface on the app's own scheme (tarnwick-ui://localhost/…), registered
// secure and CORS-enabled, every response carrying the content security policy. Requests for other
// hosts, other methods or paths outside the table fail.
#include <webkit2/webkit2.h>

#include "webview/app_config.h"

namespace webview {

// `context` must outlive the web context.
void register_asset_scheme(WebKitWebContext* web_context, const AppContext& context);

}  // namespace webview
