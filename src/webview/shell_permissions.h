#pragma once
// The shell's own commands the page may call ("plugin:<plugin>|<command>"): the twelve of the main
// window's permission set and the link opener, only from the window "main"; the end-to-end
// suite's commands (automation_commands.h, trust_hooks.h) only in the executable that has them
// and only when it runs under WebDriver.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace webview {

inline constexpr std::string_view kShellCommandPrefix = "plugin:";

// "window|show", "dialog|open", … in the order of the permission set.
std::span<const std::string_view> allowed_shell_commands();

bool is_shell_command(std::string_view cmd);

// Why a shell command may not run, or none when it may. `cmd` is the full name from the page;
// `test_commands` are the names the executable has for the end-to-end suite (none in the app).
std::optional<std::string> refuse_shell_command(std::string_view cmd, std::string_view window, bool automation,
                                                std::span<const std::string_view> test_commands = {});

}  // namespace webview
