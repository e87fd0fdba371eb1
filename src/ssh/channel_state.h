#pragma once
// The meeting point of one channel's consumer (any thread, through SshChannel) and the I/O thread
// of its connection. Everything here is guarded by `mutex`; the I/O thread never calls libssh while
// holding it, and a waiting reader or writer is completed by whoever takes it out of its slot under
// the mutex (the I/O thread with a result, or the waiter's cancellation), so each wait ends once
// and nothing queued is lost.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "ssh/channel.h"
#include "ssh/completion.h"

namespace ssh::detail {

struct ChannelState {
  std::mutex mutex;

  // ---- towards the consumer ----
  std::deque<ChannelEvent> events;
  std::size_t inbound_bytes = 0;  // bytes of data events queued
  bool starved = false;           // the I/O thread left data with libssh for want of room
  bool final_queued = false;      // a final event is in `events` or was read
  std::optional<ChannelEvent> final_event;  // the final event once read: returned again
  CompletionPtr<ChannelEvent> reader;
  // Data for the waiting reader came in this pass of the I/O thread, which completes the reader
  // at the pass's end (Actor::wake_readers), or later within the read hold.
  bool reader_due = false;
  // SshChannel::set_read_hold: while data keeps coming, the waiting reader is completed at most
  // once per read_hold, unless a whole merged event's worth is queued.
  std::chrono::steady_clock::duration read_hold{};
  std::chrono::steady_clock::time_point last_reader_wake{};
  // Takes data instead of a waiting reader (SshChannel::set_direct_data).
  std::function<bool(std::span<const std::uint8_t>)> direct_data;

  // ---- towards the server ----
  std::vector<std::uint8_t> outbound;
  std::size_t outbound_head = 0;
  std::vector<std::uint8_t> parked;  // a write waiting for room
  CompletionPtr<std::monostate> writer;
  bool eof_requested = false;
  bool close_requested = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resize;
  std::deque<ChannelRequest> requests;  // waiting to be sent, one at a time

  // Rings the I/O thread; set once when the channel is made.
  std::function<void()> wake;

  std::size_t outbound_size() const { return outbound.size() - outbound_head; }

  // Bytes of data the queue takes now: none once it holds kChannelInboundBytes of data or
  // kChannelInboundMessages events, until the reader has taken half of either back out.
  std::size_t inbound_room_locked() const {
    if (events.size() >= kChannelInboundMessages || inbound_bytes >= kChannelInboundBytes) return 0;
    return kChannelInboundBytes - inbound_bytes;
  }
  bool refill_due_locked() const {
    return inbound_bytes <= kChannelInboundBytes / 2 && events.size() <= kChannelInboundMessages / 2;
  }

  // The next event for the reader, if any; `refill` is set when the I/O thread, which stopped taking
  // data from libssh when the queue was full, may take more again (half the room is free).
  std::optional<ChannelEvent> take_locked(bool& refill) {
    if (events.empty()) {
      if (final_event) return final_event;
      return std::nullopt;
    }
    ChannelEvent event = std::move(events.front());
    events.pop_front();
    if (auto* data = std::get_if<ChannelData>(&event)) {
      inbound_bytes -= data->bytes.size();
      if (starved && refill_due_locked()) {
        starved = false;
        refill = true;
      }
    }
    if (is_final_event(event)) final_event = event;
    return event;
  }

  // I/O thread: queues data; false when it went to direct_data instead (a reader waits with
  // nothing queued, and the taker took it). Data next to data of the same stream is merged, up to
  // kMergedDataBytes an event. The waiting reader is not completed here (wake_reader_locked).
  bool queue_data_locked(std::span<const std::uint8_t> bytes, bool is_stderr) {
    if (reader && events.empty() && direct_data && direct_data(bytes)) return false;
    inbound_bytes += bytes.size();
    if (!events.empty()) {
      if (auto* last = std::get_if<ChannelData>(&events.back());
          last && last->is_stderr == is_stderr && last->bytes.size() < kMergedDataBytes) {
        last->bytes.insert(last->bytes.end(), bytes.begin(), bytes.end());
        return true;
      }
    }
    events.push_back(ChannelData{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), is_stderr});
    return true;
  }

  // I/O thread: queues any event (nothing after a final one).
  void queue_locked(ChannelEvent event) {
    if (final_queued) return;
    if (is_final_event(event)) final_queued = true;
    if (auto* data = std::get_if<ChannelData>(&event)) {
      queue_data_locked(data->bytes, data->is_stderr);
      return;
    }
    events.push_back(std::move(event));
  }

  // I/O thread: the waiting reader, to complete (outside the mutex) with `deliver`, the first
  // queued event; null when no reader waits or nothing is queued.
  CompletionPtr<ChannelEvent> wake_reader_locked(std::optional<ChannelEvent>& deliver, bool& refill) {
    if (!reader || events.empty()) return nullptr;
    deliver = take_locked(refill);
    return std::exchange(reader, nullptr);
  }

  // I/O thread: when the waiting reader, with data queued for it at `now`, is to be completed
  // (now, unless the read hold keeps it for later).
  std::chrono::steady_clock::time_point reader_due_at_locked(std::chrono::steady_clock::time_point now) const {
    if (read_hold == std::chrono::steady_clock::duration::zero() || inbound_bytes >= kMergedDataBytes) return now;
    return std::max(now, last_reader_wake + read_hold);
  }

  // Data events next to each other are merged up to this size.
  static constexpr std::size_t kMergedDataBytes = 64 * 1024;
};

// Queues an event and completes a waiting reader at once.
inline void push_event(ChannelState& state, ChannelEvent event) {
  std::optional<ChannelEvent> deliver;
  CompletionPtr<ChannelEvent> reader;
  bool refill = false;
  {
    std::lock_guard lock(state.mutex);
    state.queue_locked(std::move(event));
    reader = state.wake_reader_locked(deliver, refill);
  }
  if (reader) reader->succeed(std::move(*deliver));
  if (refill && state.wake) state.wake();
}

}  // namespace ssh::detail
