#pragma once
// Telling the server a terminal channel's new size, so that the last size asked for is the one the
// remote pty ends with.
#include <cstdint>

#include <libssh/libssh.h>

namespace ssh {

// libssh 0.10 keeps one outstanding request per channel. Asked for a window-change while an earlier
// request with a reply still waits for it, ssh_channel_change_pty_size sends nothing and returns
// SSH_AGAIN; the later call that collects that reply returns the reply's outcome (SSH_OK, or
// SSH_ERROR for a refusal) as if it were its own, and still sends nothing. This remembers the wait
// and asks once more after it, when the channel is free and a window-change (which wants no reply)
// goes out at once.
class WindowChange {
 public:
  enum class Result { Sent, Later, Failed };

  // Later: nothing was sent; call again on a later turn, with the newest size.
  Result send(ssh_channel channel, std::uint32_t cols, std::uint32_t rows);

 private:
  bool waiting_ = false;  // the last call found an earlier request awaiting its reply
};

}  // namespace ssh
