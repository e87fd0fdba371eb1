#pragma once
// Process start-up: assembles the application on the window shell in a fixed order and hands the
// main thread to the shell's event loop. The shell itself (GTK window, webview, bridge) lives in
// src/webview; start-up sees it through ShellBuilder so the order is written down in one place.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/app_state.h"
#include "bridge/channel.h"
#include "commands/dispatcher.h"
#include "transfer/ftps_trust.h"

namespace app {

// Built by the shell's app_context (configuration and embedded assets); opaque to start-up.
struct AppContext;

using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;

  // A second launch that reaches this instance hands over its arguments (program path first) and
  // working directory, which arrive at `callback` on some thread; the second process exits here
  // and never returns. When the guard cannot be set up, start-up goes on without it.
  virtual void register_single_instance(SecondInstanceCallback callback) = 0;
  // File pickers and message dialogs for the page's dialog commands.
  virtual void register_dialogs() = 0;
  // Runs once on the main thread when the event loop starts.
  virtual void register_setup(std::function<void()> hook) = 0;
  // Every command of the page that is not one of the shell's own goes here.
  virtual void register_invoke_handler(commands::Dispatcher& dispatcher) = 0;

  // Builds the application context. Called on a dedicated thread; throws on failure.
  virtual std::shared_ptr<AppContext> build_context() = 0;
  // Creates the windows from the context. Throws core::Error on failure.
  virtual void build(std::shared_ptr<AppContext> context) = 0;
  // Runs the event loop; the process ends from there.
  [[noreturn]] virtual void run_event_loop() = 0;

  // The roots FTPS servers are checked against: the web roots compiled into the app; the
  // end-to-end executable's own (webview/trust_hooks.h).
  virtual std::shared_ptr<const transfer::FtpsTrust> ftps_trust() = 0;

  virtual bridge::Shell& shell() = 0;
  virtual bool has_main_window() const = 0;
  // Shows and focuses the main window unless it is visible already. Any thread.
  virtual void reveal_main_window_if_hidden() = 0;
};

inline constexpr std::size_t kContextThreadStack = 8u * 1024 * 1024;
inline constexpr int kFatalExitStatus = 101;

// The library entry: does not return. `args` is the process's argument list, program path first.
[[noreturn]] void run(ShellBuilder& builder, std::vector<std::string> args);

}  // namespace app
