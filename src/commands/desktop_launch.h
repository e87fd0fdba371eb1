#pragma once
// Launch links ("tarnwick://open?profile=<host id>"): parsed, queued for take_desktop_launches, and
// announced to the main window. The backend never opens anything itself: the queue is the only
// hand-over, and the "tarnwick://desktop-launch" event only tells the interface to drain it.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.h"
#include "bridge/channel.h"
#include "core/env.h"
#include "core/uuid.h"

namespace desktop_launch {

inline constexpr std::string_view kLaunchLinkPrefix = "tarnwick://open?profile=";
inline constexpr const char* kDesktopLaunchEvent = "tarnwick://desktop-launch";

// The host id of a valid link: exactly the prefix and a lower-case hyphenated UUID (60 bytes).
std::optional<core::Uuid> parse_launch_link(std::string_view text);

// Host ids waiting for the interface: at most 8, no duplicates, each for under 120 s.
class DesktopLaunchQueue {
 public:
  static constexpr std::size_t kCapacity = 8;
  static constexpr std::chrono::seconds kMaxAge{120};

  explicit DesktopLaunchQueue(const core::Clock& clock = core::system_clock()) : clock_(clock) {}

  // True when the id was newly queued (not a duplicate, the queue not full nor unusable).
  bool enqueue_at(const core::Uuid& id, std::chrono::steady_clock::time_point now);
  // Empties the queue and returns the ids still fresh at `now`, oldest first. Fails with "Desktop
  // launch queue unavailable" when a holder of its lock failed unexpectedly.
  std::vector<std::string> take_at(std::chrono::steady_clock::time_point now);

  std::chrono::steady_clock::time_point now() const { return clock_.now_mono(); }

 private:
  struct PendingLaunch {
    core::Uuid id;
    std::chrono::steady_clock::time_point at;
  };
  const core::Clock& clock_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::deque<PendingLaunch> entries_;
};

// Queues the id (if any) and, when it was newly queued, raises the main window for a saved SSH
// host and emits the event to "main".
void announce_launches(commands::ManagedState& managed, bridge::Shell& shell, const std::optional<core::Uuid>& id);

// Queues the launch link among a launch's arguments (the program name first), as given to the first
// launch or handed over by a second one: only an argument list of exactly two entries counts.
void queue_launch_args(commands::ManagedState& managed, bridge::Shell& shell, const std::vector<std::string>& args);
// Queues one link opened by the system.
void queue_launch_link(commands::ManagedState& managed, bridge::Shell& shell, const std::string& link);
// Queues links the system opened together: one event for all of them, the window raised if any
// names a saved SSH host.
void queue_launch_links(commands::ManagedState& managed, bridge::Shell& shell, const std::vector<std::string>& links);

}  // namespace desktop_launch
