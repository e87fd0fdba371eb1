#pragma once
// When the shell asks the page's web process to give memory back, and what it asks for. The owner
// ticks it every kTrimIntervalMs while it runs.
//
// A trim returns the allocator's free pages. After a flood that is not enough: the page's script
// engine keeps a flood's batches until a full collection, and it runs those in the idle time after
// the page draws a frame. A pane that has finished drawing a flood draws nothing more, so on a busy
// machine (whose frames left no idle time while the flood lasted) the batches stayed: a 50 MiB `cat`
// on two busy cores left the page 250 to 330 MB larger for minutes, and a full collection brought
// that down to 50. So once a flood is over, the engine is asked for a full collection before the
// trim, a few ticks apart, since the page may still be parsing its last batches at the first. A
// flood is over when little output reached the page since the last tick and the shell holds little
// for it: the second part tells a slow page (it takes a batch every several seconds while the rest
// waits in the shell) from one that has caught up, so a slow page is not held up by collections
// in the middle of a flood.
#include <cstddef>

namespace webview {

enum class PageMemoryRequest {
  Trim,     // give the allocator's free pages back
  Collect,  // a full collection of the page's script heap, then a trim
};

// Interval between ticks.
inline constexpr unsigned kTrimIntervalMs = 3000;

class TrimSchedule {
 public:
  // A session closed: its tab's buffers are freed over the next seconds.
  void session_closed();
  // `bytes` of output went to the page.
  void output_delivered(std::size_t bytes);
  // Whether ticks are due; the owner stops its timer once this is false after a tick.
  bool running() const { return trims_left_ > 0 || collections_left_ > 0; }
  // What to ask for at this tick; `output_waiting` is what the shell holds for the page, queued or
  // sent and not yet taken.
  PageMemoryRequest tick(std::size_t output_waiting);

 private:
  unsigned trims_left_ = 0;
  unsigned collections_left_ = 0;
  std::size_t delivered_since_flood_ = 0;
  std::size_t delivered_this_tick_ = 0;
};

}  // namespace webview
