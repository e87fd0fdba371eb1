#include "webview/shell_permissions.h"

#include <algorithm>
#include <array>

namespace webview {

namespace {

// The main window's permission set, plus the link opener: a terminal's links are drawn by the
// terminal, not as page links, so a modifier-click on one reaches the system browser through this;
// the theme switch, so that native widgets (dropdowns, file choosers) follow the page's theme; the
// time from the last key to the latest button press, so a click waits for the keys before it; and
// the clipboard's writer, so that a click which waited still copies (the page's own write needs the
// user's gesture, which a click sent again after its wait no longer carries).
constexpr std::array<std::string_view, 16> kAllowed = {
    "dialog|open",          "event|listen",      "event|unlisten",    "window|close",
    "window|minimize",      "window|toggle_maximize", "window|start_dragging", "window|is_fullscreen",
    "window|set_fullscreen", "window|is_maximized", "window|show",       "window|set_focus",
    "opener|open_url",      "window|set_theme",  "window|key_before_press", "clipboard|write_text",
};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::span<const std::string_view> allowed_shell_commands() { return kAllowed; }

bool is_shell_command(std::string_view cmd) { return cmd.starts_with(kShellCommandPrefix); }

std::optional<std::string> refuse_shell_command(std::string_view cmd, std::string_view window, bool automation,
                                                std::span<const std::string_view> test_commands) {
  std::string_view name = cmd;
  if (name.starts_with(kShellCommandPrefix)) name.remove_prefix(kShellCommandPrefix.size());
  const bool granted = contains(kAllowed, name) || (automation && contains(test_commands, name));
  if (!granted) return "The shell command `" + std::string(name) + "` is not allowed";
  if (window != "main") return "The shell command `" + std::string(name) + "` is only allowed in the main window";
  return std::nullopt;
}

}  // namespace webview
