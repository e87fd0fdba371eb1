// What the executable the end-to-end suite drives trusts, and its trust-changing shell commands
// (see webview/trust_hooks.h): a test names its own update server and CA, or adds its FTPS
// server's CA to the compiled-in roots the file manager was given. The app never links this file.
#include <array>
#include <cstdio>
#include <mutex>
#include <string>

#include "commands/app_state.h"
#include "net/web_roots.h"
#include "updater/update_state.h"
#include "webview/shell_commands.h"
#include "webview/trust_hooks.h"

namespace webview {

namespace {

constexpr std::array<std::string_view, 2> kTrustHooks = {"automation|update_source", "automation|ftps_test_roots"};

std::string text_arg(const core::Json& args, std::string_view command, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_string())
    invalid_shell_arg(command, key, "expected a string");
  return args.at(key).get<std::string>();
}

// The compiled-in web roots, and the CA a test hands over (none until it does).
class TestFtpsRoots final : public transfer::FtpsTrust {
 public:
  std::string roots_pem() const override {
    std::lock_guard lock(mutex_);
    return std::string(net::web_roots_pem()) + "\n" + test_ca_;
  }
  void set_test_ca(std::string pem) {
    std::lock_guard lock(mutex_);
    test_ca_ = std::move(pem);
  }

 private:
  mutable std::mutex mutex_;
  std::string test_ca_;
};

const std::shared_ptr<TestFtpsRoots>& test_ftps_roots() {
  static const auto roots = std::make_shared<TestFtpsRoots>();
  return roots;
}

}  // namespace

std::shared_ptr<const transfer::FtpsTrust> ftps_trust() { return test_ftps_roots(); }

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
    test_ftps_roots()->set_test_ca(text_arg(args, "ftps_test_roots", "caPem"));
  } else {
    throw commands::CommandFailure(core::Json("The shell command `" + std::string(name) + "` is not allowed"));
  }
}

}  // namespace webview
