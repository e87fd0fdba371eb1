#pragma once
// Shell commands that change what the app trusts: the update server and the CA it is checked
// against, extra roots for FTPS. Only the executable built for the end-to-end suite has them: it
// links tests/e2e/trust_hooks.cpp, the app links no_trust_hooks.cpp, and every other object is the
// same in both. Even there they run only under --automation, through the permission check.
#include <span>
#include <string_view>

#include "commands/args.h"
#include "core/json.h"

namespace webview {

// Their names without the "plugin:" prefix; none in the app.
std::span<const std::string_view> trust_hook_commands();

// Runs one of the names above; bad arguments throw commands::CommandFailure.
void run_trust_hook(std::string_view name, const core::Json& args, commands::Context& context);

}  // namespace webview
