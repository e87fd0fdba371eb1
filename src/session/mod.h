#pragma once
// What a started terminal session hands to the session table: the sending end of its control
// queue, its stop signal, its task's join handle and, for an SSH terminal, what other subsystems
// need of it.
#include <optional>

#include "session/control_queue.h"
#include "session/ssh_session.h"
#include "session/stop_signal.h"

namespace session {

// What a started session task hands to the session table.
struct SessionParts {
  std::optional<SshSession> ssh;
  ControlSender control;
  StopSender shutdown;
  TaskHandle task;
};

}  // namespace session
