#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "ssh_preferences.h"

namespace commands {

SyncBody list_hosts(Args& args) {
  [[maybe_unused]] auto state = args.state();
  return unavailable_sync(args);
}

SyncBody save_host(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto payload = args.record("payload", models::read_save_host_payload);
  return unavailable_sync(args);
}

SyncBody delete_host(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto id = args.text("id");
  return unavailable_sync(args);
}

SyncBody duplicate_host(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto id = args.text("id");
  return unavailable_sync(args);
}

SyncBody move_host_to_folder(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto host_id = args.text("hostId");
  [[maybe_unused]] auto folder_id = args.opt_text("folderId");
  return unavailable_sync(args);
}

SyncBody list_folders(Args& args) {
  [[maybe_unused]] auto state = args.state();
  return unavailable_sync(args);
}

SyncBody create_folder(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto name = args.text("name");
  [[maybe_unused]] auto parent_id = args.opt_text("parentId");
  return unavailable_sync(args);
}

SyncBody rename_folder(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto id = args.text("id");
  [[maybe_unused]] auto name = args.text("name");
  return unavailable_sync(args);
}

SyncBody delete_folder(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto id = args.text("id");
  return unavailable_sync(args);
}

SyncBody trust_host_key(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto host_port = args.text("hostPort");
  [[maybe_unused]] auto algorithm = args.text("algorithm");
  [[maybe_unused]] auto fingerprint = args.text("fingerprint");
  return unavailable_sync(args);
}

SyncBody remove_trusted_host_key(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto host_port = args.text("hostPort");
  return unavailable_sync(args);
}

SyncBody get_ssh_preferences(Args& args) {
  [[maybe_unused]] auto state = args.state();
  return unavailable_sync(args);
}

SyncBody save_ssh_preferences(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto preferences = args.record("preferences", read_ssh_preferences);
  return unavailable_sync(args);
}

}  // namespace commands
