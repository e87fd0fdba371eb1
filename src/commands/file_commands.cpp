#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "ssh_preferences.h"

namespace commands {

AsyncBody connect_remote_files(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto host_id = args.opt_text("hostId");
  [[maybe_unused]] auto quick_config = args.opt_record("quickConfig", models::read_quick_connect_config);
  [[maybe_unused]] auto ssh_session_id = args.opt_text("sshSessionId");
  [[maybe_unused]] auto auth_attempt_id = args.opt_text("authAttemptId");
  return unavailable_async(args);
}

SyncBody disconnect_remote_files(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto conn_id = args.text("connId");
  return unavailable_sync(args);
}

AsyncBody list_remote_dir(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto conn_id = args.text("connId");
  [[maybe_unused]] auto path = args.text("path");
  return unavailable_async(args);
}

AsyncBody remote_mkdir(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto conn_id = args.text("connId");
  [[maybe_unused]] auto path = args.text("path");
  return unavailable_async(args);
}

AsyncBody remote_rename(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto conn_id = args.text("connId");
  [[maybe_unused]] auto old_path = args.text("oldPath");
  [[maybe_unused]] auto new_path = args.text("newPath");
  return unavailable_async(args);
}

AsyncBody remote_delete(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto conn_id = args.text("connId");
  [[maybe_unused]] auto path = args.text("path");
  [[maybe_unused]] auto is_dir = args.boolean("isDir");
  return unavailable_async(args);
}

AsyncBody remote_chmod(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto conn_id = args.text("connId");
  [[maybe_unused]] auto path = args.text("path");
  [[maybe_unused]] auto mode = args.u32("mode");
  return unavailable_async(args);
}

AsyncBody start_transfer(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto conn_id = args.text("connId");
  [[maybe_unused]] auto task_id = args.text("taskId");
  [[maybe_unused]] auto direction = args.record("direction", +[](const core::Json& v) { return models::kTransferDirection.read(v); });
  [[maybe_unused]] auto local_path = args.text("localPath");
  [[maybe_unused]] auto remote_path = args.text("remotePath");
  [[maybe_unused]] auto on_progress = args.channel("onProgress");
  return unavailable_async(args);
}

SyncBody cancel_transfer(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto task_id = args.text("taskId");
  return unavailable_sync(args);
}

AsyncBody read_remote_text(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto conn_id = args.text("connId");
  [[maybe_unused]] auto path = args.text("path");
  return unavailable_async(args);
}

AsyncBody save_remote_text(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto conn_id = args.text("connId");
  [[maybe_unused]] auto path = args.text("path");
  [[maybe_unused]] auto revision = args.text("revision");
  [[maybe_unused]] auto text = args.text("text");
  [[maybe_unused]] auto encoding = args.opt_record("encoding", models::read_remote_text_encoding);
  return unavailable_async(args);
}

}  // namespace commands
