#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "ssh_preferences.h"
#include "profile_import.h"
#include "storage/hosts.h"
#include "storage/ssh_config.h"

namespace commands {

AsyncBody import_ssh_config(Args& args) {
  auto state = args.state();
  core::Runtime* runtime = &args.runtime();
  return [state, runtime]() -> asio::awaitable<core::Json> {
    if (!state->hosts) throw core::Error("Host store unavailable");
    std::shared_ptr<HostStore> store = state->hosts;
    // Reading happens before the store's lock is taken; the save is one transaction.
    auto work = [store] {
      auto payloads = storage::parse_ssh_config_hosts(core::process_environment());
      return store->import_ssh_profiles(payloads);
    };
    auto hosts = co_await runtime->run_blocking(std::move(work));
    core::Json out = core::Json::array();
    for (const auto& h : hosts) out.push_back(models::to_json(h));
    co_return out;
  };
}

AsyncBody preview_profile_import(Args& args) {
  return unavailable_async(args);
}

AsyncBody confirm_profile_import(Args& args) {
  auto state = args.state();
  auto preview = args.preview_state();
  auto token = args.text("token");
  core::Runtime* runtime = &args.runtime();
  return [state, preview, token, runtime]() -> asio::awaitable<core::Json> {
    auto uuid = core::parse_uuid(token);
    if (!uuid) throw core::Error("Invalid import preview");
    PendingPreview pending = preview->take(*uuid);
    if (!state->hosts) throw core::Error("Host store unavailable");
    std::shared_ptr<HostStore> store = state->hosts;
    auto work = [store, &pending] { return store->import_file_profiles(pending.profiles, pending.statuses); };
    std::size_t imported = co_await runtime->run_blocking(std::move(work));
    std::size_t skipped = pending.profiles.size() + pending.omitted - imported;
    co_return core::ObjectBuilder(2).add("imported", imported).add("skipped", skipped).take();
  };
}

AsyncBody save_workspace_file(Args& args) {
  [[maybe_unused]] auto name = args.text("name");
  [[maybe_unused]] auto document = args.text("document");
  return unavailable_async(args);
}

AsyncBody pick_workspace_file(Args& args) {
  return unavailable_async(args);
}

AsyncBody generate_ssh_keypair(Args& args) {
  [[maybe_unused]] auto name = args.text("name");
  [[maybe_unused]] auto passphrase = args.opt_text("passphrase");
  return unavailable_async(args);
}

AsyncBody export_encrypted_backup(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto passphrase = args.text("passphrase");
  return unavailable_async(args);
}

AsyncBody import_encrypted_backup(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto passphrase = args.text("passphrase");
  return unavailable_async(args);
}

}  // namespace commands
