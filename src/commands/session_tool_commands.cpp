#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "ssh_preferences.h"

namespace commands {

AsyncBody sample_server_metrics(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto tools = args.tools();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  return unavailable_async(args);
}

AsyncBody start_local_forward(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto tools = args.tools();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  [[maybe_unused]] auto local_port = args.u16("localPort");
  [[maybe_unused]] auto remote_host = args.text("remoteHost");
  [[maybe_unused]] auto remote_port = args.u16("remotePort");
  return unavailable_async(args);
}

AsyncBody stop_local_forward(Args& args) {
  [[maybe_unused]] auto tools = args.tools();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  [[maybe_unused]] auto forward_id = args.opt_text("forwardId");
  return unavailable_async(args);
}

AsyncBody start_socks5_proxy(Args& args) {
  [[maybe_unused]] auto state = args.state();
  [[maybe_unused]] auto tools = args.tools();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  [[maybe_unused]] auto local_port = args.u16("localPort");
  return unavailable_async(args);
}

AsyncBody stop_socks5_proxy(Args& args) {
  [[maybe_unused]] auto tools = args.tools();
  [[maybe_unused]] auto proxy_id = args.text("proxyId");
  return unavailable_async(args);
}

SyncBody list_local_forwards(Args& args) {
  [[maybe_unused]] auto tools = args.tools();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  return unavailable_sync(args);
}

SyncBody get_local_forward(Args& args) {
  [[maybe_unused]] auto tools = args.tools();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  return unavailable_sync(args);
}

SyncBody list_socks5_proxies(Args& args) {
  [[maybe_unused]] auto tools = args.tools();
  [[maybe_unused]] auto session_id = args.text("sessionId");
  return unavailable_sync(args);
}

}  // namespace commands
