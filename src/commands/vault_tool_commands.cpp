#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "models/ssh_preferences.h"
#include "core/secure.h"
#include "storage/profile_import.h"
#include "storage/hosts.h"
#include "storage/ssh_config.h"
#include "storage/vault_tools/backup.h"
#include "storage/vault_tools/keypair.h"
#include "user_files/workspace_files.h"

namespace commands {

AsyncBody import_ssh_config(Args& args) {
  auto state = args.state();
  core::Runtime* runtime = &args.runtime();
  return [state, runtime]() -> asio::awaitable<core::Json> {
    std::shared_ptr<storage::HostStore> store = state->hosts;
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
  // Only the window and the application are handed over: the state is looked up once the call
  // runs, so another window hears the main-window message whatever state start-up has reached.
  commands::ManagedState* managed = &args.managed();
  core::Runtime* runtime = &args.runtime();
  bridge::Shell* shell = &args.shell();
  return [managed, runtime, shell]() -> asio::awaitable<core::Json> {
    auto state = managed->app_state();
    std::shared_ptr<profile_import::ProfileImportState> preview = managed->preview_state;
    if (!state || !preview) throw core::Error("Host store unavailable");
    std::shared_ptr<storage::HostStore> store = state->hosts;
    // The dialog waits for the user on the blocking pool, and the files are read there after it.
    auto work = [store, preview, shell]() -> core::Json {
      bridge::FileDialogRequest request;
      request.kind = bridge::FileDialogKind::OpenMultiple;
      auto picked = shell->pick_files(request);
      if (!picked) return core::Json(nullptr);
      return profile_import::preview_picked(*picked, core::process_environment(), *store, *preview);
    };
    co_return co_await runtime->run_blocking(std::move(work));
  };
}

AsyncBody confirm_profile_import(Args& args) {
  auto state = args.state();
  auto preview = args.preview_state();
  auto token = args.text("token");
  core::Runtime* runtime = &args.runtime();
  return [state, preview, token, runtime]() -> asio::awaitable<core::Json> {
    auto uuid = core::parse_uuid(token);
    if (!uuid) throw core::Error("Invalid import preview");
    profile_import::PendingPreview pending = preview->take(*uuid);
    std::shared_ptr<storage::HostStore> store = state->hosts;
    auto work = [store, &pending] { return store->import_file_profiles(pending.profiles, pending.statuses); };
    std::size_t imported = co_await runtime->run_blocking(std::move(work));
    std::size_t skipped = pending.profiles.size() + pending.omitted - imported;
    co_return core::ObjectBuilder(2).add("imported", imported).add("skipped", skipped).take();
  };
}

// The vault tools run after the dispatcher's main-window check; all their file, key and dialog work
// goes to the blocking pool, which may wait for the user.

namespace {

vault_tools::PickFiles shell_picker(bridge::Shell& shell) {
  return [&shell](const bridge::FileDialogRequest& request) { return shell.pick_files(request); };
}

}  // namespace

// Workspace files are open to every window. The document is checked before any dialog is shown;
// the dialog and the disk work go to the blocking pool.
AsyncBody save_workspace_file(Args& args) {
  auto name = std::make_shared<std::string>(args.text("name"));
  auto document = std::make_shared<std::string>(args.text("document"));
  core::Runtime* runtime = &args.runtime();
  bridge::Shell* shell = &args.shell();
  return [=]() -> asio::awaitable<core::Json> {
    workspace_files::check_workspace_document(*document);
    auto job = [=] { return workspace_files::save_workspace(*name, *document, shell_picker(*shell)); };
    co_return core::Json(co_await runtime->run_blocking(std::move(job)));
  };
}

AsyncBody pick_workspace_file(Args& args) {
  core::Runtime* runtime = &args.runtime();
  bridge::Shell* shell = &args.shell();
  return [=]() -> asio::awaitable<core::Json> {
    auto job = [=] { return workspace_files::pick_workspace(shell_picker(*shell)); };
    auto text = co_await runtime->run_blocking(std::move(job));
    co_return text ? core::Json(std::move(*text)) : core::Json(nullptr);
  };
}

AsyncBody generate_ssh_keypair(Args& args) {
  auto name = std::make_shared<std::string>(args.text("name"));
  auto passphrase = std::make_shared<std::optional<core::SecretString>>();
  if (auto p = args.opt_text("passphrase")) *passphrase = core::SecretString(std::move(*p));
  core::Runtime* runtime = &args.runtime();
  return [=]() -> asio::awaitable<core::Json> {
    std::string checked = vault_tools::checked_key_name(*name);
    auto job = [checked, passphrase] {
      std::optional<std::string> secret;
      if (*passphrase) secret = (*passphrase)->str();
      struct Wipe {
        std::optional<std::string>& s;
        ~Wipe() {
          if (s) core::wipe(*s);
        }
      } wipe{secret};
      return vault_tools::generate_keypair(checked, secret);
    };
    auto result = co_await runtime->run_blocking(std::move(job));
    co_return models::to_json(result);
  };
}

// Both backup commands: their work with the store, the passphrase and the shell's dialogs on the
// blocking pool, its result turned into JSON.
template <class Work>
AsyncBody backup_command(Args& args, Work work) {
  auto state = args.state();
  auto passphrase = std::make_shared<core::SecretString>(args.text("passphrase"));
  core::Runtime* runtime = &args.runtime();
  bridge::Shell* shell = &args.shell();
  return [=]() -> asio::awaitable<core::Json> {
    auto job = [state, passphrase, shell, work] {
      return work(*state->hosts, passphrase->str(), shell_picker(*shell));
    };
    co_return co_await runtime->run_blocking(std::move(job));
  };
}

AsyncBody export_encrypted_backup(Args& args) {
  return backup_command(args, [](storage::HostStore& store, const std::string& passphrase, const vault_tools::PickFiles& pick) {
    return core::Json(vault_tools::export_backup(store, passphrase, pick));
  });
}

AsyncBody import_encrypted_backup(Args& args) {
  return backup_command(args, [](storage::HostStore& store, const std::string& passphrase, const vault_tools::PickFiles& pick) {
    auto summary = vault_tools::import_backup(store, passphrase, pick);
    return summary ? models::to_json(*summary) : core::Json(nullptr);
  });
}

}  // namespace commands
