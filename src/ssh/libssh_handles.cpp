#include "ssh/libssh_handles.h"

#include <mutex>

namespace ssh {

void ensure_libssh_initialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    // libssh would otherwise be free to print to stderr; secrets must never reach a log.
    ssh_set_log_level(SSH_LOG_NOLOG);
  });
}

std::string session_error_text(ssh_session session) {
  const char* text = session ? ssh_get_error(session) : nullptr;
  if (!text || !*text) return "unknown SSH error";
  return text;
}

}  // namespace ssh
