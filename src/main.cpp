// Process entry: hands the argument list to start-up on the Linux window shell.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/lib.h"
#include "webview/app_shell.h"
#include "webview/compositing.h"
#include "webview/input_order.h"

namespace {

// The file this process runs, by its own name (a process is named after the file it was started
// from, and /proc/self/exe would name it "exe").
std::optional<std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path.string();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Before any thread exists to read the environment while it changes. WebKit's heap in this
    // process was chosen by its libraries' initialisers before main(): start again to follow the
    // switch here too (the same process id, so a launcher waiting on it sees no change; the same
    // file, so the process keeps its name); should that fail, the processes WebKit starts still
    // follow it.
    webview::prefer_one_gc_marker();
    webview::prefer_synchronous_input_method();
    if (webview::prefer_system_allocator(webview::has_render_node())) {
      if (auto self = own_executable()) ::execv(self->c_str(), argv);
    }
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
