#pragma once
// The shell's own commands the page may call: window controls, the native open dialog, event
// subscriptions, the link opener and the clipboard's writer. Runs on the GTK thread; the caller has
// already checked the permission set (shell_permissions.h). The end-to-end suite's commands
// (automation_commands.h) run with the same parts of the shell (ShellCommandHost).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "bridge/channel.h"
#include "commands/dispatcher.h"
#include "core/json.h"
#include "core/runtime.h"
#include "webview/keys_before_press.h"
#include "webview/native_dialogs.h"

namespace webview {

struct ShellCommandHost {
  GtkWindow* window = nullptr;
  core::Runtime* runtime = nullptr;
  NativeDialogs* dialogs = nullptr;
  std::function<std::shared_ptr<bridge::ChannelSink>(std::uint64_t id)> open_channel;
  // Hands an http(s) address to the system browser.
  std::function<void(const std::string& uri)> open_externally;
  // The second launches received so far (automation only).
  std::function<core::Json()> handovers;
  // Hands a text/uri-list to the window's drop target as if another application dropped it
  // (automation only).
  std::function<void(const std::string& uri_list)> simulate_drop;
  // Answers with the number of heap trims the page's web process has done (automation only).
  std::function<void(commands::Responder respond)> page_trims;
  // The view's key and button presses, in the order the window handed them to the view.
  const KeysBeforePress* keys_before_press = nullptr;
};

class ShellCommands {
 public:
  explicit ShellCommands(ShellCommandHost host);

  // `name` without the "plugin:" prefix, for example "window|show".
  void run(std::string_view name, const core::Json& args, commands::Responder respond);

  const ShellCommandHost& host() const { return host_; }

  // Follows the window's state (connected to "window-state-event").
  void window_state_changed(GdkWindowState state) { fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0; }

 private:
  // Checks its arguments first (a failure is answered through `respond` by run) and takes
  // `respond` over only once it starts.
  void open_dialog(const core::Json& args, commands::Responder& respond);

  ShellCommandHost host_;
  bool fullscreen_ = false;
  std::uint64_t next_listener_ = 1;
};

// Throws the shell's argument error, worded like the command layer's: "invalid args `{key}` for
// command `{command}`: {reason}".
[[noreturn]] void invalid_shell_arg(std::string_view command, std::string_view key, const std::string& reason);

}  // namespace webview
