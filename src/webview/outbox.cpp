#include "webview/outbox.h"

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

void Outbox::append_locked(std::initializer_list<std::string_view> parts, const std::shared_ptr<ChannelState>& channel) {
  std::size_t bytes = 0;
  for (auto p : parts) bytes += p.size();
  if (segments_.empty() || segments_.back().text.size() >= limits_.batch_bytes) {
    segments_.emplace_back();
    if (!spare_.empty()) {
      segments_.back().text = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  Segment& seg = segments_.back();
  if (seg.entries == 0) {
    seg.text.reserve(std::max(bytes, limits_.batch_bytes) + bytes / 8 + 64);
    seg.text += '[';
  } else {
    seg.text += ',';
  }
  for (auto p : parts) seg.text += p;
  ++seg.entries;
  if (!seg.charges.empty() && seg.charges.back().channel == channel)
    seg.charges.back().bytes += bytes;
  else
    seg.charges.push_back({channel, bytes});
  if (channel) channel->queued += bytes;
  total_bytes_ += bytes;
  ++queued_entries_;
}

bool Outbox::schedule_locked() {
  if (!ready_ || scheduled_ || batches_out_ >= limits_.batches_in_flight || segments_.empty()) return false;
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
    append_locked({head, msg, "}"}, channel);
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
    append_locked({entry}, nullptr);
    wake = schedule_locked();
  }
  if (wake && wake_) wake_();
}

std::optional<Outbox::Batch> Outbox::take_batch() {
  std::lock_guard lock(mutex_);
  // Whatever this finds, a later push wakes the owner again (once batches are out to the limit,
  // finishing one is what lets the next go).
  scheduled_ = false;
  if (!ready_ || segments_.empty() || batches_out_ >= limits_.batches_in_flight) return std::nullopt;
  Segment seg = std::move(segments_.front());
  segments_.pop_front();
  seg.text += ']';
  for (auto& c : seg.charges)
    if (c.channel) {
      c.channel->queued -= c.bytes;
      c.channel->in_flight += c.bytes;
    }
  queued_entries_ -= seg.entries;
  ++batches_out_;
  return Batch{std::move(seg.text), seg.entries, std::move(seg.charges)};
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
      append_locked({held_events_.front()}, nullptr);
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
    for (auto& seg : segments_)
      for (auto& c : seg.charges) {
        if (c.channel) {
          c.channel->queued -= c.bytes;
          c.channel->closed = true;
        }
        total_bytes_ -= c.bytes;
      }
    segments_.clear();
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
