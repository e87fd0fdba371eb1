// The app's side of automation_commands.h: it has none of the end-to-end suite's commands.
#include "webview/automation_commands.h"

namespace webview {

std::span<const std::string_view> automation_commands() { return {}; }

void run_automation_command(std::string_view, const core::Json&, const ShellCommandHost&, commands::Responder&) {
  throw commands::CommandFailure(core::Json("The shell command is not allowed"));
}

}  // namespace webview
