#include "webview/outbox.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/base64.h"
#include "core/error.h"

namespace webview {

struct Outbox::ChannelState {
  explicit ChannelState(std::uint64_t i) : id(i) {}
  const std::uint64_t id;
  std::uint64_t next_seq = 0;
  std::size_t queued = 0;
  std::size_t in_flight = 0;
  int sinks = 0;
  bool closed = false;
  // Queued entries back to back from `head`, and their sizes, oldest first.
  std::string pending;
  std::size_t head = 0;
  std::deque<std::size_t> sizes;
  bool active = false;  // listed in the outbox's active channels

  void drop_pending() {
    std::string().swap(pending);
    head = 0;
    sizes.clear();
    queued = 0;
  }
  // Called once entries were taken: an emptied buffer is reused unless a flood left it large, and
  // the taken part is cut off once it is most of the buffer.
  void trim_pending() {
    constexpr std::size_t kKeptCapacity = 256u << 10;
    if (sizes.empty()) {
      if (pending.capacity() > kKeptCapacity) std::string().swap(pending);
      else pending.clear();
      head = 0;
    } else if (head > (64u << 10) && head > pending.size() / 2) {
      pending.erase(0, head);
      head = 0;
    }
  }
};

namespace {

// Appends the compact JSON text of a value, byte for byte what core::dump_json gives, faster for
// what channel records are made of: byte payloads as arrays of small unsigned numbers. A binary
// value (a payload held whole, bridge::byte_value) goes out in the wire form, base64 under the
// marker, written straight from its buffer.
void append_json(std::string& out, const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::binary: {
      out += "{\"";
      out += bridge::kBytesMarker;
      out += "\":\"";
      core::append_base64(out, v.get_binary());
      out += "\"}";
      return;
    }
    case core::Json::value_t::number_unsigned: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, end);
      return;
    }
    case core::Json::value_t::number_integer: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, end);
      return;
    }
    case core::Json::value_t::array: {
      const auto& items = v.get_ref<const core::Json::array_t&>();
      // Written through a pointer into room made up front: four bytes covers "255," and the
      // general path below makes more room when an item is anything else.
      std::size_t at = out.size();
      out.resize(at + items.size() * 4 + 2);
      char* p = out.data() + at;
      *p++ = '[';
      bool first = true;
      for (const auto& item : items) {
        if (!first) *p++ = ',';
        first = false;
        const auto* n = item.get_ptr<const core::Json::number_unsigned_t*>();
        if (n && *n < 1000) {
          const unsigned u = static_cast<unsigned>(*n);
          if (u >= 100) *p++ = static_cast<char>('0' + u / 100);
          if (u >= 10) *p++ = static_cast<char>('0' + u / 10 % 10);
          *p++ = static_cast<char>('0' + u % 10);
          continue;
        }
        const std::size_t done = static_cast<std::size_t>(p - out.data());
        const std::size_t left = static_cast<std::size_t>(&items.back() - &item);
        out.resize(done);
        append_json(out, item);
        at = out.size();
        out.resize(at + left * 4 + 2);
        p = out.data() + at;
      }
      *p++ = ']';
      out.resize(static_cast<std::size_t>(p - out.data()));
      return;
    }
    case core::Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += core::dump_json(core::Json(key));
        out += ':';
        append_json(out, item);
      }
      out += '}';
      return;
    }
    default:
      // Strings (escaping, U+FFFD for bad UTF-8), floats, booleans and null as the library writes them.
      out += core::dump_json(v);
  }
}

// Empties containers from the leaves up. The library destroys a big array by first moving every
// element onto a stack of its own, which for a 64 KiB payload costs more than writing it out.
void discard(core::Json& v) {
  if (v.is_array()) {
    auto& items = v.get_ref<core::Json::array_t&>();
    for (auto& item : items)
      if (item.is_structured()) discard(item);
    items.clear();
  } else if (v.is_object()) {
    for (auto& [key, item] : v.items())
      if (item.is_structured()) discard(item);
  }
}

}  // namespace

class Outbox::Sink final : public bridge::ChannelSink {
 public:
  Sink(std::shared_ptr<Outbox> outbox, std::shared_ptr<ChannelState> channel)
      : outbox_(std::move(outbox)), channel_(std::move(channel)) {}
  ~Sink() override {
    if (outbox_) outbox_->release_sink(channel_);
  }
  bool send(core::Json message) override {
    bool queued = outbox_ && outbox_->push_record(channel_, message);
    discard(message);
    return queued;
  }
  bool takes_byte_values() const override { return true; }
  std::size_t backlog_bytes() const override {
    if (!outbox_) return 0;
    std::lock_guard lock(outbox_->mutex_);
    return channel_->queued + channel_->in_flight;
  }

 private:
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<ChannelState> channel_;
};


std::string record_text(const core::Json& message) {
  std::string out;
  append_json(out, message);
  return out;
}

Outbox::Outbox(OutboxLimits limits, std::function<void()> wake, std::function<bool()> may_wait)
    : limits_(limits), wake_(std::move(wake)), may_wait_(std::move(may_wait)) {}

void Outbox::expect_channel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (!ready_) return;
  auto& slot = channels_[id];
  if (!slot) slot = std::make_shared<ChannelState>(id);
}

std::shared_ptr<bridge::ChannelSink> Outbox::open_channel(std::uint64_t id) {
  std::shared_ptr<ChannelState> channel;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it != channels_.end()) {
      channel = it->second;
      ++channel->sinks;
    }
  }
  if (!channel) {
    // The page that named this channel is gone: a sender that refuses everything.
    channel = std::make_shared<ChannelState>(id);
    channel->closed = true;
    return std::make_shared<Sink>(nullptr, channel);
  }
  return std::make_shared<Sink>(shared_from_this(), channel);
}

void Outbox::release_sink(const std::shared_ptr<ChannelState>& channel) {
  std::lock_guard lock(mutex_);
  if (--channel->sinks > 0) return;
  auto it = channels_.find(channel->id);
  if (it != channels_.end() && it->second == channel) channels_.erase(it);
}

void Outbox::queue_event_locked(std::string entry) {
  total_bytes_ += entry.size();
  ++queued_entries_;
  events_.push_back(std::move(entry));
}

bool Outbox::has_work_locked() const { return !events_.empty() || !active_.empty(); }

bool Outbox::schedule_locked() {
  // Woken even with every batch out: a light batch may still go.
  if (!ready_ || scheduled_ || !has_work_locked()) return false;
  scheduled_ = true;
  return true;
}

bool Outbox::push_record(const std::shared_ptr<ChannelState>& channel, const core::Json& message) {
  // Serialise on the producer's thread; the owner thread only moves finished text.
  // Each producer thread keeps its buffer: a fresh quarter-megabyte string per record costs more
  // in page faults than the serialising itself.
  thread_local std::string msg;
  msg.clear();
  append_json(msg, message);
  const bool may_wait = may_wait_ && may_wait_();
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    if (may_wait)
      drained_.wait(lock, [&] { return channel->closed || total_bytes_ <= limits_.hard_cap_bytes; });
    if (channel->closed) return false;
    const std::string head = "{\"k\":\"c\",\"id\":" + std::to_string(channel->id) +
                             ",\"seq\":" + std::to_string(channel->next_seq++) + ",\"msg\":";
    const std::size_t bytes = head.size() + msg.size() + 1;
    channel->pending += head;
    channel->pending += msg;
    channel->pending += '}';
    channel->sizes.push_back(bytes);
    channel->queued += bytes;
    if (!channel->active) {
      channel->active = true;
      active_.push_back(channel);
    }
    total_bytes_ += bytes;
    ++queued_entries_;
    wake = schedule_locked();
  }
  if (wake && wake_) wake_();
  return true;
}

void Outbox::push_event(std::string_view event, const core::Json& payload) {
  std::string entry = "{\"k\":\"e\",\"event\":" + core::dump_json(core::Json(std::string(event))) +
                      ",\"payload\":" + core::dump_json(payload) + "}";
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!ready_) {
      if (held_events_.size() < limits_.held_events) held_events_.push_back(std::move(entry));
      return;
    }
    queue_event_locked(std::move(entry));
    wake = schedule_locked();
  }
  if (wake && wake_) wake_();
}

std::optional<Outbox::Batch> Outbox::take_batch(bool light) {
  std::lock_guard lock(mutex_);
  // Whatever this finds, a later push wakes the owner again (once batches are out to the limit,
  // finishing one is what lets the next go).
  scheduled_ = false;
  if (!ready_ || !has_work_locked() || (!light && batches_out_ >= limits_.batches_in_flight)) return std::nullopt;
  if (light && events_.empty() &&
      std::none_of(active_.begin(), active_.end(),
                   [&](const auto& channel) { return channel->queued <= limits_.light_channel_bytes; }))
    return std::nullopt;
  Batch batch;
  if (!spare_.empty()) {
    batch.text = std::move(spare_.back());
    spare_.pop_back();
  }
  batch.text.reserve(limits_.batch_bytes + limits_.batch_bytes / 8 + 64);
  batch.text += '[';
  const auto add = [&](std::string_view entry) {
    if (batch.entries++ > 0) batch.text += ',';
    batch.text += entry;
  };

  std::size_t event_bytes = 0;
  for (const auto& entry : events_) {
    add(entry);
    event_bytes += entry.size();
  }
  events_.clear();
  if (event_bytes > 0) batch.charges.push_back({nullptr, event_bytes});

  // Least queued first; each channel takes at least one entry and then up to an equal share of the
  // room left, so what a channel leaves of its share goes to those after it.
  std::stable_sort(active_.begin(), active_.end(), [](const auto& a, const auto& b) { return a->queued < b->queued; });
  std::size_t room = limits_.batch_bytes > event_bytes ? limits_.batch_bytes - event_bytes : 0;
  const std::size_t channels = active_.size();
  for (std::size_t i = 0; i < channels; ++i) {
    ChannelState& channel = *active_[i];
    if (light && (channel.queued > limits_.light_channel_bytes || batch.text.size() >= limits_.light_batch_bytes)) break;
    const std::size_t share = light ? channel.queued : room / (channels - i);
    std::size_t taken = 0;
    while (!channel.sizes.empty()) {
      const std::size_t size = channel.sizes.front();
      if (taken > 0 && taken + size > share) break;
      add(std::string_view(channel.pending).substr(channel.head, size));
      channel.head += size;
      channel.sizes.pop_front();
      taken += size;
    }
    channel.queued -= taken;
    channel.in_flight += taken;
    batch.charges.push_back({active_[i], taken});
    room = room > taken ? room - taken : 0;
    channel.trim_pending();
    channel.active = !channel.sizes.empty();
  }
  std::erase_if(active_, [](const auto& channel) { return !channel->active; });

  batch.text += ']';
  queued_entries_ -= batch.entries;
  ++batches_out_;
  return batch;
}

void Outbox::finish_batch(const Batch& batch) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : batch.charges) {
      if (c.channel) c.channel->in_flight -= c.bytes;
      total_bytes_ -= c.bytes;
    }
    if (batches_out_ > 0) --batches_out_;
  }
  drained_.notify_all();
}

void Outbox::recycle(std::string text) {
  text.clear();
  std::lock_guard lock(mutex_);
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(text));
}

void Outbox::page_ready() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (ready_) return;
    ready_ = true;
    while (!held_events_.empty()) {
      queue_event_locked(std::move(held_events_.front()));
      held_events_.pop_front();
    }
    wake = schedule_locked();
  }
  if (wake && wake_) wake_();
}

void Outbox::page_gone() {
  {
    std::lock_guard lock(mutex_);
    ready_ = false;
    for (auto& [id, channel] : channels_) channel->closed = true;
    channels_.clear();
    for (auto& channel : active_) {
      total_bytes_ -= channel->queued;
      channel->drop_pending();
      channel->active = false;
      channel->closed = true;
    }
    active_.clear();
    for (const auto& entry : events_) total_bytes_ -= entry.size();
    events_.clear();
    queued_entries_ = 0;
  }
  drained_.notify_all();
}

bool Outbox::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

std::size_t Outbox::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

std::size_t Outbox::queued_entries() const {
  std::lock_guard lock(mutex_);
  return queued_entries_;
}

}  // namespace webview

namespace webview {

namespace {
void collect_channel_ids(const core::Json& v, std::vector<std::uint64_t>& out, int depth) {
  if (depth > 32) return;
  if (v.is_object()) {
    if (v.contains("__channel") && v.at("__channel").is_number_unsigned()) {
      out.push_back(v.at("__channel").get<std::uint64_t>());
      return;
    }
    for (const auto& [key, item] : v.items()) collect_channel_ids(item, out, depth + 1);
  } else if (v.is_array()) {
    for (const auto& item : v) collect_channel_ids(item, out, depth + 1);
  }
}
}  // namespace

std::vector<std::uint64_t> channel_ids(const core::Json& args) {
  std::vector<std::uint64_t> out;
  collect_channel_ids(args, out, 0);
  return out;
}

namespace {
void bytes_from_wire(core::Json& args, int depth) {
  if (depth > 32) return;  // as deep as channel ids are looked for; what lies deeper stays as it is
  if (args.is_object()) {
    if (args.size() == 1) {
      auto it = args.find(bridge::kBytesMarker);
      if (it != args.end() && it->is_string()) {
        auto bytes = core::decode_base64(it->get_ref<const std::string&>());
        if (!bytes) throw core::Error(kBadWireBytes);
        args = bridge::byte_value(std::move(*bytes));
        return;
      }
    }
    for (auto& [key, item] : args.items())
      if (item.is_structured()) bytes_from_wire(item, depth + 1);
  } else if (args.is_array()) {
    for (auto& item : args)
      if (item.is_structured()) bytes_from_wire(item, depth + 1);
  }
}
}  // namespace

void bytes_from_wire(core::Json& args) { bytes_from_wire(args, 0); }

}  // namespace webview
