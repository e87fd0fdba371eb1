// The trust-changing shell commands of the executable the end-to-end suite drives (see
// webview/trust_hooks.h): a test names its own update server and CA, or adds its FTPS server's CA
// to the compiled-in roots. The app never links this file.
#include <array>
#include <cstdio>
#include <string>

#include "commands/app_state.h"
#include "transfer/manager.h"
#include "updater/update_state.h"
#include "webview/trust_hooks.h"

namespace webview {

namespace {

constexpr std::array<std::string_view, 2> kTrustHooks = {"automation|update_source", "automation|ftps_test_roots"};

// Read like the command layer's argument errors.
std::string text_arg(const core::Json& args, std::string_view command, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_string())
    throw commands::CommandFailure(core::Json("invalid args `" + std::string(key) + "` for command `" +
                                              std::string(command) + "`: expected a string"));
  return args.at(key).get<std::string>();
}

}  // namespace

std::span<const std::string_view> trust_hook_commands() { return kTrustHooks; }

void run_trust_hook(std::string_view name, const core::Json& args, commands::Context& context) {
  if (name == "automation|update_source") {
    std::string url = text_arg(args, "update_source", "manifestUrl");
    std::string ca = text_arg(args, "update_source", "caPem");
    auto updates = context.managed.updates;
    if (!updates) return;
    updater::UpdateSource source = updates->source();
    source.manifest_url = std::move(url);
    source.trust.extra_roots_pem = std::move(ca);
    updates->set_source(std::move(source));
  } else if (name == "automation|ftps_test_roots") {
    std::string ca = text_arg(args, "ftps_test_roots", "caPem");
    auto state = context.managed.app_state();
    if (!state || !state->files) throw commands::CommandFailure(core::Json("File manager unavailable"));
    state->files->trust_ftps_roots_for_tests(std::move(ca));
  } else {
    throw commands::CommandFailure(core::Json("The shell command `" + std::string(name) + "` is not allowed"));
  }
}

}  // namespace webview
