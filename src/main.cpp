// Process entry: hands the argument list to start-up on the Linux window shell.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "lib.h"
#include "webview/app_shell.h"
#include "webview/compositing.h"

int main(int argc, char** argv) {
  try {
    // Before any thread exists to read the environment while it changes. WebKit's heap in this
    // process was chosen by its libraries' initialisers before main(): start again to follow the
    // switch here too (the same process id, so a launcher waiting on it sees no change); should
    // that fail, the processes WebKit starts still follow it.
    if (webview::prefer_system_allocator(webview::has_render_node())) ::execv("/proc/self/exe", argv);
    // The automation switch belongs to the shell; the rest of the program, and a running instance
    // a launch is handed to, see the arguments without it.
    std::vector<std::string> args(argv, argv + argc);
    auto found = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), webview::kAutomationSwitch);
    const bool automation = found != args.end();
    if (automation) args.erase(found);
    auto* shell = new webview::AppShell(args, automation);  // lives as long as the process
    app::run(*shell, std::move(args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tarnwick: start-up failed\n");
  }
  std::fflush(stderr);
  _exit(app::kFatalExitStatus);
}
