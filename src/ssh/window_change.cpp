#include "ssh/window_change.h"

#include <utility>

namespace ssh {

WindowChange::Result WindowChange::send(ssh_channel channel, std::uint32_t cols, std::uint32_t rows) {
  int rc = ssh_channel_change_pty_size(channel, static_cast<int>(cols), static_cast<int>(rows));
  // After a wait, the call that returns only collected the earlier request's reply.
  if (rc != SSH_AGAIN && std::exchange(waiting_, false))
    rc = ssh_channel_change_pty_size(channel, static_cast<int>(cols), static_cast<int>(rows));
  if (rc == SSH_AGAIN) {
    waiting_ = true;
    return Result::Later;
  }
  return rc == SSH_OK ? Result::Sent : Result::Failed;
}

}  // namespace ssh
