#pragma once
// Local shell sessions: the user's login shell on a pseudo-terminal of this machine, streamed like
// an SSH terminal (same event channel, same control messages, same session table).
//
// Per session: the terminal input/output loop (session/terminal_io.h) on a strand of the async
// runtime, reading and writing the pty's master through the runtime's reactor and watching the shell
// for its end, and at the end one job on the blocking pool that ends and reaps the shell. The shell
// is started with posix_spawn (this process never forks) on a fresh session with the pty as its
// controlling terminal and no descriptor of ours but the three standard ones.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/channel.h"
#include "core/env.h"
#include "core/runtime.h"
#include "session/mod.h"
#include "session/terminal_io.h"

namespace session {

// The most one turn of the session's loop takes from the pty: it reads on until the pty is empty
// or this much is in hand, so a session past the page's backlog limit overshoots it by at most this.
inline constexpr std::size_t kPtyReadMax = 65536;

// A requested terminal dimension: 0 becomes 1, anything above 32,767 becomes 32,767.
std::uint16_t pty_dimension(std::uint32_t requested);

// The shell a local session runs: $SHELL when set, valid UTF-8 and not empty; else the user's
// passwd entry's shell; else /bin/sh.
std::string local_shell_program(const core::Environment& env = core::process_environment());

// Opens the pty, starts the shell with "-l", sends "connected" (the program path) on the channel
// and starts the session's task. Failures: "Failed to open local PTY", "Failed to spawn local
// shell" (each over the system's error); nothing is sent on the channel then.
SessionParts spawn_local_pty(core::Runtime& runtime, std::uint32_t cols, std::uint32_t rows,
                             const std::optional<std::string>& cwd, bridge::Channel channel);

}  // namespace session
