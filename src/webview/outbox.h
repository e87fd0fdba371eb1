#pragma once
// What the backend sends to one window's page: channel records and events, queued from any thread
// and handed to the page in batches, at most `batches_in_flight` of them out at a time.
//
// Each entry is JSON text: {"k":"c","id":<channel>,"seq":<n>,"msg":<record>} or
// {"k":"e","event":"<name>","payload":<value>}; a batch is a JSON array of entries.
//
// Channels share each batch: queued events go first, then the channels in the order of what they
// have queued, least first, each taking up to an equal share of the room left. So a channel with a
// little to say (a pane's echo) goes whole in the next batch however much another floods, and two
// floods alternate. Records keep their order within a channel; across channels they need not. Byte payloads
// a record holds as one binary value (bridge::byte_value) travel as {"__bytes":"<base64>"}. Records of one
// channel are numbered from 0 in the order they were queued. Bytes count the entry text; a
// channel's backlog is its queued bytes plus those of the batch in flight, until the owner
// reports that the page has taken that batch. Producers are expected to slow down on their own bound (backlog_bytes); past
// the window's hard cap a producer on another thread than the owner's waits until the page catches
// up, so even a producer that ignores its backlog cannot grow memory without bound.
//
// A page becomes ready with its first call (its delivery hook is installed by then). Events queued
// while no page is ready are held for the next one; when a page goes away, its channels close and
// everything queued for it is dropped.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/channel.h"
#include "core/json.h"

namespace webview {

struct OutboxLimits {
  // A batch closes once its text passes this. A flood of output moves a batch per round trip to
  // the page for each request it keeps out, and each trip costs about the same whatever its size
  // (the page's main thread takes the reply between xterm's parsing slices): at 1 MiB the trips,
  // not xterm, set the pace; at 2 MiB a batch holds what a shell writes during a trip and the
  // page parses all the while.
  std::size_t batch_bytes = 2u << 20;
  std::size_t hard_cap_bytes = 64u << 20;  // producers off the owner thread wait above this
  std::size_t batches_in_flight = 2;  // batches handed out and not yet finished, at most
  std::size_t held_events = 256;  // events kept for a page that is not ready yet
  // A light batch (see take_batch) takes the channels with at most this much queued, and stops
  // adding channels once it holds this much.
  std::size_t light_channel_bytes = 16u << 10;
  std::size_t light_batch_bytes = 64u << 10;
};

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  struct ChannelState;
  struct Charge {
    std::shared_ptr<ChannelState> channel;  // null for events
    std::size_t bytes = 0;
  };
  struct Batch {
    std::string text;  // the JSON array
    std::size_t entries = 0;
    std::vector<Charge> charges;
  };

  // `wake` asks the owner to call take_batch soon; it is called without any lock held, once per
  // change from idle to having work. `may_wait` tells whether the calling thread may block.
  Outbox(OutboxLimits limits, std::function<void()> wake, std::function<bool()> may_wait);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Channel ids named by a call of the ready page; the call's handler opens them afterwards.
  void expect_channel(std::uint64_t id);
  // The sender for a channel id of the current page; a closed sender when the page has no such
  // channel (it went away after making the call).
  std::shared_ptr<bridge::ChannelSink> open_channel(std::uint64_t id);
  void push_event(std::string_view event, const core::Json& payload);

  // Owner thread. The next batch, or none when nothing is queued, no page is ready or
  // `batches_in_flight` batches are out and not yet finished.
  // A light batch is what the page takes while it works through a flood: the events and the
  // channels with little queued (an echo, a status), whatever is out; none when there is no such
  // channel. The channels that flood wait for the page to catch up.
  std::optional<Batch> take_batch(bool light = false);
  void finish_batch(const Batch& batch);
  // Gives a delivered batch's buffer back for the next batch to fill.
  void recycle(std::string text);

  void page_ready();
  void page_gone();

  bool ready() const;
  std::size_t total_bytes() const;
  std::size_t queued_entries() const;

 private:
  class Sink;
  friend class Sink;

  bool push_record(const std::shared_ptr<ChannelState>& channel, const core::Json& message);
  void queue_event_locked(std::string entry);
  bool has_work_locked() const;
  // True when the owner must be woken (caller calls wake_ after unlocking).
  bool schedule_locked();
  void release_sink(const std::shared_ptr<ChannelState>& channel);

  const OutboxLimits limits_;
  const std::function<void()> wake_;
  const std::function<bool()> may_wait_;

  mutable std::mutex mutex_;  // guards everything below and every ChannelState
  std::condition_variable drained_;
  bool ready_ = false;
  bool scheduled_ = false;  // the owner was woken and has not taken a batch since
  std::size_t batches_out_ = 0;  // taken and not yet finished
  std::deque<std::string> events_;  // queued for the ready page
  // Channels with queued records, each once.
  std::vector<std::shared_ptr<ChannelState>> active_;
  std::deque<std::string> held_events_;
  static constexpr std::size_t kSpareBuffers = 2;
  std::vector<std::string> spare_;
  std::map<std::uint64_t, std::shared_ptr<ChannelState>> channels_;
  std::size_t total_bytes_ = 0;
  std::size_t queued_entries_ = 0;
};

}  // namespace webview

namespace webview {

// A record's compact JSON text, the same bytes as core::dump_json.
std::string record_text(const core::Json& message);

// The channel ids a call's arguments name: every object {"__channel": <id>} at any depth.
std::vector<std::uint64_t> channel_ids(const core::Json& args);

inline constexpr const char* kBadWireBytes = "The bridge message carries bytes that are not valid base64";
// Replaces every byte payload of a call's arguments in the wire form ({"__bytes": "<base64>"}) by
// the binary value the command readers take; throws core::Error(kBadWireBytes) for a bad one.
void bytes_from_wire(core::Json& args);

}  // namespace webview
