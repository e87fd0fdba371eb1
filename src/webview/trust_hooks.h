#pragma once
// What the app trusts, and the shell commands that change it: the update server and the CA it is
// checked against, the roots FTPS servers are checked against. Only the executable built for the
// end-to-end suite can change them: it links tests/e2e/trust_hooks.cpp, the app links
// no_trust_hooks.cpp, and every other object is the same in both. Even there the commands run
// only under --automation, through the permission check.
#include <memory>
#include <span>
#include <string_view>

#include "commands/args.h"
#include "core/json.h"
#include "transfer/ftps_trust.h"

namespace webview {

// Their names without the "plugin:" prefix; none in the app.
std::span<const std::string_view> trust_hook_commands();

// Runs one of the names above; bad arguments throw commands::CommandFailure.
void run_trust_hook(std::string_view name, const core::Json& args, commands::Context& context);

// The roots FTPS connects trust, given to the file manager when it is built: the compiled-in web
// roots in the app; in the test executable those and the CA a test hands over.
std::shared_ptr<const transfer::FtpsTrust> ftps_trust();

}  // namespace webview
