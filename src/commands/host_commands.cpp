/*
 * Handlers for saved hosts, their folders, trusted host keys and SSH preferences. Every handler
 * decodes its arguments into copies together with the shared app state, then returns a synchronous
 * body. That body makes one call on the host store and answers with its result as JSON, or with
 * null for calls that return nothing.
 */
#include "commands/handlers.h"

#include "core/secure.h"
#include "models/hosts.h"
#include "models/ssh_preferences.h"
#include "storage/hosts.h"

namespace commands {

namespace {

// Converts each item with models::to_json, in order; an empty vector gives an empty JSON array,
// not null.
template <class T>
core::Json json_list(const std::vector<T>& items) {
  core::Json out = core::Json::array();
  for (const auto& item : items) out.push_back(models::to_json(item));
  return out;
}

}  // namespace

SyncBody list_hosts(Args& args) {
  auto state = args.state();
  // The store supplies the hosts as ready-written JSON text, which is passed on without being
  // parsed into models.
  return [=]() -> core::Json { return core::written_json(state->hosts->list_hosts_json()); };
}

SyncBody save_host(Args& args) {
  auto state = args.state();
  // Held through a shared pointer so that every copy of the body refers to the same payload, and
  // the wipe clears the strings that were actually saved.
  auto payload = std::make_shared<models::SaveHostPayload>(args.record("payload", models::read_save_host_payload));
  return [=]() -> core::Json {
    // The typed secrets are sealed by the save; the clear copies go as soon as it is done.
    struct Wipe {
      models::SaveHostPayload& p;
      ~Wipe() {
        if (p.password) core::wipe(*p.password);
        if (p.passphrase) core::wipe(*p.passphrase);
      }
    } wipe{*payload};
    return models::to_json(state->hosts->save_host(*payload));
  };
}

SyncBody delete_host(Args& args) {
  auto state = args.state();
  auto id = args.text("id");
  return [=]() -> core::Json {
    state->hosts->delete_host(id);
    return nullptr;
  };
}

SyncBody duplicate_host(Args& args) {
  auto state = args.state();
  auto id = args.text("id");
  return [=]() -> core::Json { return models::to_json(state->hosts->duplicate_host(id)); };
}

SyncBody move_host_to_folder(Args& args) {
  auto state = args.state();
  auto host_id = args.text("hostId");
  // The folder id is optional, and an absent one is passed on to the store as empty.
  auto folder_id = args.opt_text("folderId");
  return [=]() -> core::Json {
    state->hosts->move_host_to_folder(host_id, folder_id);
    return nullptr;
  };
}

SyncBody list_folders(Args& args) {
  auto state = args.state();
  return [=]() -> core::Json { return json_list(state->hosts->list_folders()); };
}

SyncBody create_folder(Args& args) {
  auto state = args.state();
  auto name = args.text("name");
  // The parent is optional in the same way and is passed on as given.
  auto parent_id = args.opt_text("parentId");
  return [=]() -> core::Json { return models::to_json(state->hosts->create_folder(name, parent_id)); };
}

SyncBody rename_folder(Args& args) {
  auto state = args.state();
  auto id = args.text("id");
  auto name = args.text("name");
  return [=]() -> core::Json {
    state->hosts->rename_folder(id, name);
    return nullptr;
  };
}

SyncBody delete_folder(Args& args) {
  auto state = args.state();
  auto id = args.text("id");
  return [=]() -> core::Json {
    state->hosts->delete_folder(id);
    return nullptr;
  };
}

SyncBody trust_host_key(Args& args) {
  auto state = args.state();
  auto host_port = args.text("hostPort");
  auto algorithm = args.text("algorithm");
  auto fingerprint = args.text("fingerprint");
  return [=]() -> core::Json {
    state->hosts->trust_host_key(host_port, algorithm, fingerprint);
    return nullptr;
  };
}

SyncBody remove_trusted_host_key(Args& args) {
  auto state = args.state();
  auto host_port = args.text("hostPort");
  return [=]() -> core::Json {
    state->hosts->remove_trusted_host_key(host_port);
    return nullptr;
  };
}

SyncBody get_ssh_preferences(Args& args) {
  auto state = args.state();
  // to_json is called unqualified here and below, so it is found by argument-dependent lookup on
  // the preferences' type.
  return [=]() -> core::Json { return to_json(state->hosts->ssh_preferences()); };
}

SyncBody save_ssh_preferences(Args& args) {
  auto state = args.state();
  auto preferences = args.record("preferences", models::read_ssh_preferences);
  return [=]() -> core::Json { return to_json(state->hosts->save_ssh_preferences(preferences)); };
}

}  // namespace commands
