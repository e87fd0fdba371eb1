#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "ssh_preferences.h"

namespace commands {

AsyncBody import_ssh_config(Args& args) {
  [[maybe_unused]] auto state = args.state();
  return unavailable_async(args);
}

AsyncBody preview_profile_import(Args& args) {
  return unavailable_async(args);
}

AsyncBody confirm_profile_import(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto preview = args.preview_state();
  [[maybe_unused]] auto token = args.text("token");
  return unavailable_async(args);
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
