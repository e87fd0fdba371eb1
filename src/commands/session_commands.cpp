#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "ssh_preferences.h"

namespace commands {

AsyncBody connect_ssh(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto host_id = args.opt_text("hostId");
  [[maybe_unused]] auto quick_config = args.opt_record("quickConfig", models::read_quick_connect_config);
  [[maybe_unused]] auto cols = args.u32("cols");
  [[maybe_unused]] auto rows = args.u32("rows");
  [[maybe_unused]] auto on_event = args.channel("onEvent");
  [[maybe_unused]] auto auth_attempt_id = args.opt_text("authAttemptId");
  return unavailable_async(args);
}

AsyncBody connect_local_shell(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto cols = args.u32("cols");
  [[maybe_unused]] auto rows = args.u32("rows");
  [[maybe_unused]] auto cwd = args.opt_text("cwd");
  [[maybe_unused]] auto on_event = args.channel("onEvent");
  return unavailable_async(args);
}

AsyncBody write_session(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  [[maybe_unused]] auto data = args.bytes("data");
  return unavailable_async(args);
}

AsyncBody broadcast_write_sessions(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto session_ids = args.texts("sessionIds");
  [[maybe_unused]] auto data = args.bytes("data");
  return unavailable_async(args);
}

AsyncBody resize_session(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  [[maybe_unused]] auto cols = args.u32("cols");
  [[maybe_unused]] auto rows = args.u32("rows");
  return unavailable_async(args);
}

AsyncBody close_session(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  return unavailable_async(args);
}

SyncBody respond_ssh_auth(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto id = args.text("id");
  [[maybe_unused]] auto answers = args.opt_texts("answers");
  return unavailable_sync(args);
}

SyncBody cancel_ssh_attempt(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto id = args.text("id");
  return unavailable_sync(args);
}

AsyncBody attach_tmux_session(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto source_session_id = args.text("sourceSessionId");
  [[maybe_unused]] auto tmux_id = args.text("tmuxId");
  [[maybe_unused]] auto cols = args.u32("cols");
  [[maybe_unused]] auto rows = args.u32("rows");
  [[maybe_unused]] auto on_event = args.channel("onEvent");
  return unavailable_async(args);
}

AsyncBody list_tmux_sessions(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  return unavailable_async(args);
}

}  // namespace commands
