#pragma once
// The meeting point of one channel's consumer (any thread, through SshChannel) and the I/O thread
// of its connection. Everything here is guarded by `mutex`; the I/O thread never calls libssh while
// holding it, and a waiting reader or writer is completed by whoever takes it out of its slot under
// the mutex (the I/O thread with a result, or the waiter's cancellation), so each wait ends once
// and nothing queued is lost.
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

  // I/O thread: queues an event; returns the reader to complete with it (outside the mutex) when
  // one was waiting. Data events next to each other are merged.
  CompletionPtr<ChannelEvent> push_locked(ChannelEvent event, std::optional<ChannelEvent>& deliver) {
    if (final_queued) return nullptr;
    if (is_final_event(event)) final_queued = true;
    if (reader) {
      // A waiting reader means the queue is empty, and what it read before is handled.
      if (auto* data = std::get_if<ChannelData>(&event); data && direct_data && direct_data(data->bytes)) return nullptr;
      if (is_final_event(event)) final_event = event;
      deliver = std::move(event);
      return std::exchange(reader, nullptr);
    }
    if (auto* data = std::get_if<ChannelData>(&event)) {
      inbound_bytes += data->bytes.size();
      if (!events.empty()) {
        if (auto* last = std::get_if<ChannelData>(&events.back());
            last && last->is_stderr == data->is_stderr && last->bytes.size() < 64 * 1024) {
          last->bytes.insert(last->bytes.end(), data->bytes.begin(), data->bytes.end());
          return nullptr;
        }
      }
    }
    events.push_back(std::move(event));
    return nullptr;
  }
};

// Queues an event and completes a waiting reader.
inline void push_event(ChannelState& state, ChannelEvent event) {
  std::optional<ChannelEvent> deliver;
  CompletionPtr<ChannelEvent> reader;
  // Takes data instead of a waiting reader (SshChannel::set_direct_data).
  std::function<bool(std::span<const std::uint8_t>)> direct_data;
  {
    std::lock_guard lock(state.mutex);
    reader = state.push_locked(std::move(event), deliver);
  }
  if (reader) reader->succeed(std::move(*deliver));
}

}  // namespace ssh::detail
