#include "ssh/connection_actor.h"

#include <poll.h>

#include <algorithm>

#include "core/error.h"

namespace ssh::detail {

namespace {

constexpr std::size_t kReadChunk = 32 * 1024;
// Bytes handed to libssh per channel and pass of the loop; the channel's window and the room in
// libssh's output bound it further.
constexpr std::size_t kWriteBurst = 256 * 1024;
// How long a top-up waits for the next packet under SshTuning::top_up_holds_next_packet.
constexpr int kTopUpWaitForTestsMs = 100;
// How long a read of held bytes waits for the socket under
// SshTuning::held_reads_wait_for_packets.
constexpr int kHeldReadWaitForTestsMs = 10;

// ---- libssh callbacks (called on the I/O thread from inside libssh) ----

int on_channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
  auto* record = static_cast<ChannelRecord*>(user);
  return static_cast<int>(
      record->actor->take_data(*record, static_cast<const std::uint8_t*>(data), len, is_stderr != 0));
}

void on_channel_eof(ssh_session, ssh_channel, void* user) { static_cast<ChannelRecord*>(user)->remote_eof = true; }

void on_channel_close(ssh_session, ssh_channel, void* user) {
  auto* record = static_cast<ChannelRecord*>(user);
  record->remote_eof = true;
  record->remote_closed = true;
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ChannelRecord*>(user)->exit_event = ChannelExitStatus{status};
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* message, const char*,
                    void* user) {
  static_cast<ChannelRecord*>(user)->exit_event =
      ChannelExitSignal{signal ? signal : "", core != 0, message ? message : ""};
}

// The server has closed the channel: what waits to be sent is dropped, a waiting writer fails, and
// later writes fail at once, as after an EOF of ours.
void refuse_writes(ChannelRecord& record) {
  CompletionPtr<std::monostate> writer;
  {
    std::lock_guard lock(record.state->mutex);
    record.state->outbound.clear();
    record.state->outbound_head = 0;
    record.state->parked.clear();
    record.state->eof_requested = true;
    writer = std::exchange(record.state->writer, nullptr);
  }
  record.eof_sent = true;
  if (writer) writer->fail(std::make_exception_ptr(core::Error(kChannelClosedMessage)));
}

}  // namespace

ChannelRecord& Actor::begin_consumer_channel(ssh_channel channel) {
  ChannelRecord& record = add_channel(channel);
  attach_consumer(record);
  return record;
}

ChannelRecord* Actor::find_channel(std::uint64_t id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second.get();
}

void Actor::drop_channel(std::uint64_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  remove_channel(*it->second);
  channels_.erase(it);
}

ChannelRecord& Actor::add_channel(ssh_channel channel) {
  auto record = std::make_unique<ChannelRecord>();
  record->actor = this;
  record->id = next_channel_id_++;
  record->channel = channel;
  auto& cb = record->callbacks;
  cb.userdata = record.get();
  cb.channel_data_function = on_channel_data;
  cb.channel_eof_function = on_channel_eof;
  cb.channel_close_function = on_channel_close;
  cb.channel_exit_status_function = on_exit_status;
  cb.channel_exit_signal_function = on_exit_signal;
  ssh_callbacks_init(&cb);
  ssh_add_channel_callbacks(channel, &cb);
  auto& ref = *record;
  channels_.emplace(ref.id, std::move(record));
  return ref;
}

void Actor::attach_consumer(ChannelRecord& record) {
  auto state = std::make_shared<ChannelState>();
  std::weak_ptr<Actor> weak = shared_from_this();
  state->wake = [weak] {
    if (auto actor = weak.lock()) actor->ring();
  };
  record.state = std::move(state);
}

void Actor::free_channel(ssh_channel channel, bool closed_by_server) {
  if (!channel) return;
  // A channel the server closed is no longer "open" to libssh, but the server keeps it (and, for a
  // session, one of its MaxSessions) until our close answers. ssh_channel_close sends our EOF
  // first, and when that EOF cannot be flushed at once (the socket is backed up, as after a write
  // the server stopped reading) it returns SSH_AGAIN before the close goes out; freed then, the
  // channel would be forgotten with its close never sent. It waits for its close instead.
  if ((closed_by_server || ssh_channel_is_open(channel)) && ssh_channel_close(channel) == SSH_AGAIN) {
    closing_.push_back(channel);
    return;
  }
  ssh_channel_free(channel);
}

void Actor::service_closing() {
  std::erase_if(closing_, [](ssh_channel channel) {
    if (ssh_channel_close(channel) == SSH_AGAIN) return false;
    ssh_channel_free(channel);
    return true;
  });
}

void Actor::free_closing() {
  for (ssh_channel channel : std::exchange(closing_, {})) ssh_channel_free(channel);
}

int Actor::take_data(ChannelRecord& record, const std::uint8_t* data, std::size_t size, bool is_stderr) {
  if (record.done) return static_cast<int>(size);
  // Bytes of this stream a window top-up or an earlier pass took out of libssh came first: until
  // they are delivered, what arrives behind them stays in libssh, even when the consumer has room
  // again. A packet taken in here while another channel is served, or by the poll before this
  // channel's turn, would otherwise overtake them.
  const int stream = is_stderr ? 1 : 0;
  if (!record.held[stream].empty()) {
    record.leftover[stream] = true;
    return 0;
  }
  std::size_t taken = 0;
  if (record.relay) {
    if (is_stderr) return static_cast<int>(size);  // direct-tcpip has no stderr
    taken = top_up_finds_full_ ? 0 : relay_take(record, data, size);
  } else if (record.state) {
    ChannelState& state = *record.state;
    std::optional<ChannelEvent> deliver;
    CompletionPtr<ChannelEvent> reader;
    bool refill = false;
    bool list = false;
    {
      std::lock_guard lock(state.mutex);
      if (state.close_requested || state.final_queued) return static_cast<int>(size);
      std::size_t room = top_up_finds_full_ ? 0 : state.inbound_room_locked();
      taken = std::min(size, room);
      if (taken > 0 && state.queue_data_locked({data, taken}, is_stderr) && state.reader) {
        // A whole event's worth goes to the reader at once, to be handled while more is read; less
        // waits for the end of the pass, so that what one pass takes in wakes the reader once.
        if (state.inbound_bytes >= ChannelState::kMergedDataBytes) {
          reader = state.wake_reader_locked(deliver, refill);
          state.last_reader_wake = std::chrono::steady_clock::now();
        } else if (!state.reader_due) {
          list = state.reader_due = true;
        }
      }
      if (taken < size) state.starved = true;
    }
    if (reader) reader->succeed(std::move(*deliver));
    if (refill) pass_again_ = true;
    if (list) readers_due_.push_back(record.state);
  } else {
    return static_cast<int>(size);
  }
  record.leftover[stream] = taken < size;
  record.window_used += taken;
  return static_cast<int>(taken);
}

std::size_t Actor::room_for(ChannelRecord& record) {
  if (top_up_finds_full_) return 0;
  if (record.relay) return record.relay->channel_room();
  std::lock_guard lock(record.state->mutex);
  if (record.state->close_requested || record.state->final_queued) return kReadChunk;  // drain, dropped
  const std::size_t room = record.state->inbound_room_locked();
  if (room == 0) record.state->starved = true;
  return room;
}

void Actor::deliver(ChannelRecord& record, const std::uint8_t* data, std::size_t size, bool is_stderr) {
  if (record.relay) {
    // Out of libssh already: every byte goes on, even past the relay's bound.
    record.relay->from_channel_whole(data, size);
    return;
  }
  bool drop;
  {
    std::lock_guard lock(record.state->mutex);
    drop = record.state->close_requested || record.state->final_queued;
  }
  if (!drop) push_event(*record.state, ChannelData{std::vector<std::uint8_t>(data, data + size), is_stderr});
}

void Actor::pull_leftovers(ChannelRecord& record) {
  pull_leftovers(record, 0);
  pull_leftovers(record, 1);
}

void Actor::pull_leftovers(ChannelRecord& record, int stream) {
  std::vector<std::uint8_t>& held = record.held[stream];
  for (;;) {
    // What a top-up or an earlier pass took out of libssh came before anything libssh still holds.
    while (!held.empty() && !record.done) {
      std::size_t n = std::min(room_for(record), held.size());
      if (n == 0) return;
      deliver(record, held.data(), n, stream == 1);
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!record.leftover[stream] || record.done || room_for(record) == 0) break;
    // Every read from libssh opens the window again (to about 1.2 MB) when less than half of that
    // is left, however much it still holds: what it holds is taken out whole, once what was taken
    // before is delivered, so the server gets one window per window the consumer takes, not one
    // per read.
    if (options_.tuning.held_reads_wait_for_packets) {
      pollfd p{ssh_get_fd(session_.get()), POLLIN, 0};
      ::poll(&p, 1, kHeldReadWaitForTestsMs);
    }
    // Packets this handles when libssh holds nothing pass through take_data (see below).
    const int holds = ssh_channel_poll(record.channel, stream);
    if (holds <= 0) {
      record.leftover[stream] = false;
      break;
    }
    // Cleared first: a packet libssh handles during the read and cannot hand over sets it again.
    record.leftover[stream] = false;
    held.resize(static_cast<std::size_t>(holds));
    int n = ssh_channel_read_nonblocking(record.channel, held.data(), static_cast<uint32_t>(holds), stream);
    held.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0) break;
    record.window_used += static_cast<std::size_t>(n);
    if (n < holds) record.leftover[stream] = true;
  }
}

void Actor::top_up_window(ChannelRecord& record) {
  if (record.done || record.remote_eof || record.remote_closed || !record.channel) return;
  if (record.window_used < record.window / kWindowTopUpShare) return;
  // Held-back data keeps the window closed: that is how a slow consumer stops the server.
  if (record.holds_back()) return;
  if (window_scratch_size_ < record.window) {
    window_scratch_.reset(new std::uint8_t[record.window]);
    window_scratch_size_ = record.window;
  }
  // libssh 0.10 has no call that sets a channel's window, but a read asking for more than it holds
  // plus the window sends a window adjustment up to the count asked. It holds nothing now, so the
  // server may again send the full window. The read does not wait (time-out 0, and the session is
  // non-blocking); packets it handles meanwhile pass through take_data as usual, and only what had
  // no room there is returned here, to be delivered first.
  record.window_used = 0;
  top_up_finds_full_ = options_.tuning.top_up_holds_next_packet;
  const int wait_ms = top_up_finds_full_ ? kTopUpWaitForTestsMs : 0;
  int n = ssh_channel_read_timeout(record.channel, window_scratch_.get(), record.window, 0, wait_ms);
  if (n > 0) {
    record.window_used += static_cast<std::size_t>(n);
    record.held[0].assign(window_scratch_.get(), window_scratch_.get() + n);
  }
  if (record.holds_back()) pull_leftovers(record);
  if (std::exchange(top_up_finds_full_, false)) pass_again_ = true;  // the room was there all along
}

OutputBound::Counters Actor::output_counters() const {
  return {packet_counter_.out_bytes, packet_counter_.out_packets, socket_counter_.out_bytes};
}

std::size_t Actor::output_room() {
  const std::size_t room = output_bound_.room(output_counters());
  if (room == 0) output_full_ = true;
  return room;
}

void Actor::yield_turn(const ChannelRecord& record, bool sent) {
  if (std::exchange(turn_yielded_, true)) return;
  write_turn_ = sent ? record.id + 1 : record.id;
}

void Actor::settle_output() {
  if (!std::exchange(output_full_, false)) return;
  // Sends what the socket takes now; SSH_OK: libssh holds nothing.
  if (ssh_blocking_flush(session_.get(), 0) == SSH_OK) {
    output_bound_.drained(output_counters());
    pass_again_ = true;
  } else if (output_bound_.room(output_counters()) > 0) {
    pass_again_ = true;
  }
}

void Actor::wake_readers() {
  held_readers_due_.reset();
  if (readers_due_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(readers_due_, [&](const std::shared_ptr<ChannelState>& state) {
    std::optional<ChannelEvent> deliver;
    CompletionPtr<ChannelEvent> reader;
    bool refill = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->reader && !state->events.empty()) {
        if (const auto due = state->reader_due_at_locked(now); due > now) {
          held_readers_due_ = std::min(held_readers_due_.value_or(due), due);
          return false;
        }
      }
      state->reader_due = false;
      reader = state->wake_reader_locked(deliver, refill);
      if (reader) state->last_reader_wake = now;
    }
    if (reader) reader->succeed(std::move(*deliver));
    if (refill) pass_again_ = true;
    return true;
  });
}

void Actor::service_channels() {
  turn_yielded_ = false;
  auto serve = [this](ChannelRecord& record) {
    if (record.done || record.opening) return;
    if (record.relay) service_relay(record);
    else service_consumer(record);
  };
  // Serving adds and removes no channel.
  const auto turn = channels_.lower_bound(write_turn_);
  for (auto it = turn; it != channels_.end(); ++it) serve(*it->second);
  for (auto it = channels_.begin(); it != turn; ++it) serve(*it->second);
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->second->done) {
      remove_channel(*it->second);
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
  settle_output();
}

void Actor::service_consumer(ChannelRecord& record) {
  ChannelState& state = *record.state;
  bool close_now = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resize;
  {
    std::lock_guard lock(state.mutex);
    close_now = state.close_requested;
    resize = std::exchange(state.resize, std::nullopt);
  }
  if (close_now) {
    push_event(state, ChannelClosed{});
    record.done = true;
    return;
  }
  service_requests(record);
  // A window-change asked for while a request awaits its answer would collect that answer (libssh
  // keeps one outstanding request per channel): it waits for its turn.
  if (resize && (record.request_in_flight ||
                 record.window_change.send(record.channel, resize->first, resize->second) == WindowChange::Result::Later)) {
    // Nothing went out: keep the size for the next turn unless a newer one came meanwhile, or the
    // shell never hears of it.
    std::lock_guard lock(state.mutex);
    if (!state.resize) state.resize = resize;
  }

  // Towards the server: at most the peer's window, so libssh never has to wait for it, and at most
  // the room in libssh's output and this pass's share, so that nothing waits behind much of it.
  std::size_t sent = 0;
  for (;;) {
    bool progress = false;
    const std::size_t window = ssh_channel_window_size(record.channel);
    std::vector<std::uint8_t> chunk;
    std::size_t waiting = 0;
    {
      std::lock_guard lock(state.mutex);
      waiting = state.outbound_size();
    }
    const std::size_t sendable = std::min(waiting, window);
    const std::size_t share = kWriteBurst - sent;
    const std::size_t n = sendable == 0 ? 0 : std::min({sendable, share, output_room()});
    if (n < sendable) {
      yield_turn(record, sent > 0);
      if (share == 0) pass_again_ = true;  // no descriptor reports what is left
    }
    if (n > 0) {
      std::lock_guard lock(state.mutex);
      auto first = state.outbound.begin() + static_cast<std::ptrdiff_t>(state.outbound_head);
      chunk.assign(first, first + static_cast<std::ptrdiff_t>(n));
    }
    if (!chunk.empty()) {
      int written = ssh_channel_write(record.channel, chunk.data(), static_cast<uint32_t>(chunk.size()));
      if (written < 0) {
        if (transport_down()) return;  // the loop reports it
        // The server has closed the channel (libssh refuses writes from its close on): nothing
        // queued can reach it any more, but the output it sent before and its end must still
        // reach the reader, below.
        refuse_writes(record);
        break;
      }
      sent += static_cast<std::size_t>(written);
      std::lock_guard lock(state.mutex);
      state.outbound_head += static_cast<std::size_t>(written);
      if (state.outbound_head == state.outbound.size()) {
        state.outbound.clear();
        state.outbound_head = 0;
      }
      progress = written > 0;
    }
    CompletionPtr<std::monostate> writer;
    {
      std::lock_guard lock(state.mutex);
      if (state.writer && state.outbound_size() < kChannelOutboundBytes) {
        state.outbound.insert(state.outbound.end(), state.parked.begin(), state.parked.end());
        state.parked.clear();
        writer = std::exchange(state.writer, nullptr);
      }
    }
    if (writer) {
      writer->succeed(std::monostate{});
      progress = true;
    }
    if (!progress) break;
  }
  bool send_eof = false;
  {
    std::lock_guard lock(state.mutex);
    send_eof = state.eof_requested && state.outbound_size() == 0 && !state.writer && !record.eof_sent;
  }
  if (send_eof) {
    ssh_channel_send_eof(record.channel);
    record.eof_sent = true;
  }

  // Towards the consumer: leftovers first, then EOF, the exit status and the close, in order.
  pull_leftovers(record);
  top_up_window(record);
  if (record.holds_back()) return;
  if (record.remote_eof && !record.eof_delivered) {
    record.eof_delivered = true;
    push_event(state, ChannelEof{});
  }
  // The exit status waits for the end of the output: sshd may report it while output is still on
  // its way.
  if (record.eof_delivered && record.exit_event && !record.exit_delivered) {
    record.exit_delivered = true;
    push_event(state, *record.exit_event);
  }
  if (record.remote_closed && !record.closed_delivered) {
    record.closed_delivered = true;
    push_event(state, ChannelClosed{});
    record.done = true;
  }
}

void Actor::remove_channel(ChannelRecord& record) {
  if (record.polled_events) ssh_event_remove_fd(event_.get(), record.socket.get());
  record.polled_events = 0;
  // A relay that ended in order may leave bytes in the socket's send queue while its client still
  // sends: closed now, the socket would answer with a reset that throws those bytes away.
  if (record.relay && !record.relay->failed() && !(record.handle && record.handle->abort_requested()))
    linger(std::move(record.socket));
  record.socket.reset();
  if (record.channel) {
    ssh_remove_channel_callbacks(record.channel, &record.callbacks);
    free_channel(record.channel, record.remote_closed);
    record.channel = nullptr;
  }
  if (record.handle) std::exchange(record.handle, nullptr)->ended();
  if (record.state) {
    CompletionPtr<std::monostate> writer;
    {
      std::lock_guard lock(record.state->mutex);
      writer = std::exchange(record.state->writer, nullptr);
      record.state->parked.clear();
    }
    if (writer) writer->fail(std::make_exception_ptr(core::Error(kChannelClosedMessage)));
  }
}

}  // namespace ssh::detail
