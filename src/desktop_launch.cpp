#include "desktop_launch.h"

// Filled in with the launch-link queue.
void queue_launch_args(ManagedState&, bridge::Shell&, const std::vector<std::string>&) {}
void queue_launch_link(ManagedState&, bridge::Shell&, const std::string&) {}
