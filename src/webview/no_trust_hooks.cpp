// The app's side of trust_hooks.h: nothing that changes what it trusts can be called.
#include "webview/trust_hooks.h"

namespace webview {

std::span<const std::string_view> trust_hook_commands() { return {}; }

void run_trust_hook(std::string_view, const core::Json&, commands::Context&) {
  throw commands::CommandFailure(core::Json("The shell command is not allowed"));
}

std::shared_ptr<const transfer::FtpsTrust> ftps_trust() { return transfer::compiled_in_ftps_roots(); }

}  // namespace webview
