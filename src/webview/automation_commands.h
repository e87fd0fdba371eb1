#pragma once
// The shell commands the end-to-end suite drives the window with under --automation: the
// bridge's echo and streams, the waiting native file dialogs and their answers, a simulated drop,
// the second launches received, the GTK theme in use, the page's heap trims. Like the trust hooks
// (trust_hooks.h) only the executable built for the suite has them: it links
// tests/e2e/automation_commands.cpp, the app links no_automation_commands.cpp. What WebDriver
// itself needs stays in both: --automation opens the automation session, and native dialogs wait
// for an answer instead of showing.
#include <span>
#include <string_view>

#include "commands/args.h"
#include "core/json.h"
#include "webview/shell_commands.h"

namespace webview {

// Their names without the "plugin:" prefix; none in the app.
std::span<const std::string_view> automation_commands();

// Runs one of the names above on the GTK thread with the shell's parts in `host`. Answers through
// `respond`, which it takes over only once the arguments are checked: bad arguments throw
// commands::CommandFailure.
void run_automation_command(std::string_view name, const core::Json& args, const ShellCommandHost& host,
                            commands::Responder& respond);

}  // namespace webview
