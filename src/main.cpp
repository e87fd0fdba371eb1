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
    // Before any thread exists to read the environment while it changes, and before WebKit
    // starts the processes that inherit it.
    webview::prefer_system_allocator(webview::has_render_node());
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
