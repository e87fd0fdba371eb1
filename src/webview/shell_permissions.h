#pragma once
// The shell's own commands the page may call ("plugin:<plugin>|<command>"): the twelve of the main
// window's permission set and the link opener, only from the window "main"; the automation
// commands only when the app runs under WebDriver, and the trust hooks (trust_hooks.h) only in the
// executable that has them and only under WebDriver too.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace webview {

inline constexpr std::string_view kShellCommandPrefix = "plugin:";

// "window|show", "dialog|open", … in the order of the permission set.
std::span<const std::string_view> allowed_shell_commands();
// Test commands that exist only under --automation.
std::span<const std::string_view> automation_shell_commands();

bool is_shell_command(std::string_view cmd);

// Why a shell command may not run, or none when it may. `cmd` is the full name from the page.
std::optional<std::string> refuse_shell_command(std::string_view cmd, std::string_view window, bool automation,
                                                std::span<const std::string_view> trust_hooks = {});

}  // namespace webview
