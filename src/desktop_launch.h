#pragma once
// Launch links ("tarnwick://open?profile=<host id>"): parsed, queued for take_desktop_launches, and
// announced to the main window.
#include <string>
#include <vector>

#include "app_state.h"
#include "commands/bridge.h"

// Queues the launch link among a launch's arguments (the program name first), as given to the first
// launch or handed over by a second one.
void queue_launch_args(ManagedState& managed, bridge::Shell& shell, const std::vector<std::string>& args);
// Queues one link opened by the system.
void queue_launch_link(ManagedState& managed, bridge::Shell& shell, const std::string& link);
