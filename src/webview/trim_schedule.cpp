#include "webview/trim_schedule.h"

#include <algorithm>

namespace webview {

namespace {

// What a closed tab held is freed over ten seconds or so; a trim every three seconds for fifteen
// seconds after the last close returns it as it comes. A trim of a heap with little free costs next
// to nothing.
constexpr unsigned kTrimsAfterClose = 5;
// Output delivered to the page that starts a series of trims: a flood, not a shell's chatter.
constexpr std::size_t kFloodBytes = 16u << 20;
// Trims go on for two minutes after a flood: what the page lets go of after the collections (the
// engine's own later collections, its caches) still goes back.
constexpr unsigned kTrimsAfterFlood = 40;
// Less output than this delivered in one tick, and less than this waiting for the page: the flood
// is over.
constexpr std::size_t kQuietBytes = 1u << 20;
// Full collections once a flood is over, one per quiet tick. The page may still be parsing its last
// batches at the first (seconds of work on a slow machine): what is live then is garbage by the last.
constexpr unsigned kCollectionsAfterFlood = 3;

}  // namespace

void TrimSchedule::session_closed() { trims_left_ = std::max(trims_left_, kTrimsAfterClose); }

void TrimSchedule::output_delivered(std::size_t bytes) {
  delivered_this_tick_ += bytes;
  delivered_since_flood_ += bytes;
  if (delivered_since_flood_ < kFloodBytes) return;
  delivered_since_flood_ = 0;
  trims_left_ = std::max(trims_left_, kTrimsAfterFlood);
  collections_left_ = kCollectionsAfterFlood;
}

PageMemoryRequest TrimSchedule::tick(std::size_t output_waiting) {
  if (trims_left_ > 0) --trims_left_;
  const bool quiet = delivered_this_tick_ < kQuietBytes && output_waiting < kQuietBytes;
  delivered_this_tick_ = 0;
  if (collections_left_ == 0 || !quiet) return PageMemoryRequest::Trim;
  --collections_left_;
  return PageMemoryRequest::Collect;
}

}  // namespace webview
