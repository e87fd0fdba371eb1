// The window shell's logic that needs no display: the outbox that carries channel records and
// events to the page, the permission set of the shell commands, the origin lock, the embedded
// asset table and its content security policy, and the single-instance guard over real sockets.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/base64.h"
#include "core/env.h"
#include "core/error.h"
#include "core/json.h"
#include "webview/app_config.h"
#include "webview/assets.h"
#include "webview/compositing.h"
#include "webview/input_order.h"
#include "webview/keys_before_press.h"
#include "webview/navigation_rules.h"
#include "webview/outbox.h"
#include "webview/shell_permissions.h"
#include "webview/single_instance.h"
#include "webview/trim_schedule.h"

namespace fs = std::filesystem;
using core::Json;
using webview::Outbox;
using webview::OutboxLimits;

namespace {

// Creates a fresh, uniquely named directory under the system temporary directory for one test, and
// deletes it with everything in it when the scope ends, so sockets and files from one test never
// meet another's.
struct TempDir {
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX of the template in place, which is why the template
    // lives in a mutable string and its data() pointer is passed; the returned pointer names the
    // created directory.
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-shell-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the directory is already
    // gone or cannot be removed.
    fs::remove_all(path, ec);
  }
  std::string path;
};

// An outbox whose owner is the test thread; counts wake-ups.
struct OutboxFixture {
  // The outbox gets two callbacks: one bumps wakes each time the outbox signals its owner, the
  // other answers whether a producer may block at the hard cap, fixed at construction. wakes is
  // declared above outbox, so it is constructed first and can be called back while the outbox is
  // built.
  explicit OutboxFixture(OutboxLimits limits = {}, bool producers_may_wait = false)
      : outbox(std::make_shared<Outbox>(limits, [this] { ++wakes; }, [producers_may_wait] { return producers_may_wait; })) {}
  // expect_channel has to come before open_channel: the stray-channel case further down shows that
  // a channel opened without it refuses every record.
  std::shared_ptr<bridge::ChannelSink> channel(std::uint64_t id) {
    outbox->expect_channel(id);
    return outbox->open_channel(id);
  }
  // Drains everything and returns the entries in delivery order.
  std::vector<Json> drain_all() {
    std::vector<Json> entries;
    // take_batch yields nothing once no batch can be handed out; each batch is finished before the
    // next request, so the in-flight count never holds the loop back and it ends only when nothing
    // deliverable is left.
    while (auto batch = outbox->take_batch()) {
      Json parsed = core::parse_json(batch->text);
      EXPECT_TRUE(parsed.is_array());
      // Each batch's text is one JSON array whose length must equal the entry count the batch
      // reports.
      EXPECT_EQ(parsed.size(), batch->entries);
      for (auto& e : parsed) entries.push_back(e);
      // Finishing hands the batch's bytes back, which is what brings total_bytes to zero in the
      // cases that check it.
      outbox->finish_batch(*batch);
    }
    return entries;
  }
  std::atomic<int> wakes{0};
  std::shared_ptr<Outbox> outbox;
};

}  // namespace

// Records of two channels are interleaved on the way in; whatever order they come out in, each
// channel's seq must count 0, 1, 2, ... on its own.
TEST(Outbox, numbers_records_per_channel_from_zero_in_send_order) {
  OutboxFixture f;
  f.outbox->page_ready();
  auto a = f.channel(7), b = f.channel(9);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a->send(Json{{"a", i}}));
    ASSERT_TRUE(b->send(Json{{"b", i}}));
  }
  auto entries = f.drain_all();
  ASSERT_EQ(entries.size(), 10u);
  // operator[] inserts zero for an id not seen yet, so the first record of each channel must carry
  // seq 0.
  std::map<std::uint64_t, std::uint64_t> next;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    ASSERT_EQ(e.at("k"), "c");
    std::uint64_t id = e.at("id");
    EXPECT_EQ(e.at("seq"), next[id]) << "entry " << i;
    // Record i of each channel was sent with the value i, so for example channel 7's record with
    // seq 3 must hold {"a":3}.
    EXPECT_EQ(e.at("msg"), (id == 7 ? Json{{"a", next[id]}} : Json{{"b", next[id]}}));
    ++next[id];
  }
  EXPECT_EQ(f.outbox->total_bytes(), 0u);
}

// The sequence follows the channel id, not the sink object: two sinks opened for id 3 produce seq
// 0 and then seq 1.
TEST(Outbox, one_channel_opened_twice_shares_its_sequence) {
  OutboxFixture f;
  f.outbox->page_ready();
  f.outbox->expect_channel(3);
  auto first = f.outbox->open_channel(3);
  auto second = f.outbox->open_channel(3);
  ASSERT_TRUE(first->send(1));
  ASSERT_TRUE(second->send(2));
  auto entries = f.drain_all();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("seq"), 0);
  EXPECT_EQ(entries[1].at("seq"), 1);
}

TEST(Outbox, hands_out_batches_up_to_its_limit_in_flight_and_splits_at_the_batch_size) {
  // Each record is about 80 bytes of text, so a 200-byte batch holds only a few of the 40 and more
  // than `limit` batches' worth is always queued; take_batch must stop after exactly `limit`
  // unfinished batches.
  for (std::size_t limit : {1u, 2u, 3u}) {
    SCOPED_TRACE("batches in flight " + std::to_string(limit));
    OutboxLimits limits;
    limits.batch_bytes = 200;
    limits.batches_in_flight = limit;
    OutboxFixture f(limits);
    f.outbox->page_ready();
    auto ch = f.channel(1);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(ch->send(Json{{"text", std::string(40, 'x')}}));
    std::vector<Outbox::Batch> out;
    while (auto batch = f.outbox->take_batch()) out.push_back(std::move(*batch));
    ASSERT_EQ(out.size(), limit) << "batches handed out before any is finished";
    std::size_t seen = 0;
    for (const auto& batch : out) {
      // No single batch may take all 40 records, which would mean the batch size was ignored.
      EXPECT_LT(batch.entries, 40u);
      seen += batch.entries;
    }
    // Finishing one lets one more go, and a record sent meanwhile wakes the owner again.
    const int wakes = f.wakes;
    f.outbox->finish_batch(out.front());
    ASSERT_TRUE(ch->send(Json{{"text", "last"}}));
    // Freeing one slot and then sending one record must wake the owner exactly once.
    EXPECT_EQ(f.wakes, wakes + 1);
    auto next = f.outbox->take_batch();
    ASSERT_TRUE(next);
    // Only one slot was freed, so a second take fails although records remain queued.
    EXPECT_FALSE(f.outbox->take_batch());
    seen += next->entries;
    for (std::size_t i = 1; i < out.size(); ++i) f.outbox->finish_batch(out[i]);
    f.outbox->finish_batch(*next);
    auto rest = f.drain_all();
    // The 40 flood records plus the one "last" record, each delivered exactly once across all
    // batches.
    EXPECT_EQ(seen + rest.size(), 41u);
    ASSERT_FALSE(rest.empty());
    // "last" is the 41st record on channel 1, so it carries seq 40 and must come after all the
    // others.
    EXPECT_EQ(rest.back().at("seq"), 40);
    EXPECT_EQ(f.outbox->total_bytes(), 0u);
  }
}

// Each flood record is about 190 bytes, so a 1000-byte batch fits roughly five; with one batch in
// flight the case can inspect which records the outbox picks for each batch.
TEST(Outbox, a_flooding_channel_shares_each_batch_and_cannot_hold_back_another_channels_records) {
  OutboxLimits limits;
  limits.batch_bytes = 1000;
  limits.batches_in_flight = 1;
  OutboxFixture f(limits);
  f.outbox->page_ready();
  auto flood = f.channel(1), echo = f.channel(2), other_flood = f.channel(3);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(flood->send(Json{{"bytes", std::string(150, 'a')}}));
  ASSERT_TRUE(echo->send(Json{{"bytes", "e"}}));
  f.outbox->push_event("notice", nullptr);

  auto ids_of = [](const Outbox::Batch& batch) {
    std::vector<std::uint64_t> ids;
    // Events carry no channel id, so they are mapped to 0, an id that none of this case's channels
    // uses.
    for (const auto& e : core::parse_json(batch.text)) ids.push_back(e.at("k") == "e" ? 0 : e.at("id").get<std::uint64_t>());
    return ids;
  };
  // The next batch carries the event and the echo, ahead of the flood's share.
  auto first = f.outbox->take_batch();
  ASSERT_TRUE(first);
  auto ids = ids_of(*first);
  ASSERT_GE(ids.size(), 3u);
  // Inside the first batch: the event, then the echo's single record, then only flood records,
  // although all 60 flood records were queued before either.
  EXPECT_EQ(ids[0], 0u);
  EXPECT_EQ(ids[1], 2u);
  EXPECT_TRUE(std::all_of(ids.begin() + 2, ids.end(), [](auto id) { return id == 1; }));
  // A batch may run past batch_bytes, but by no more than about one flood record.
  EXPECT_LE(first->text.size(), limits.batch_bytes + 200);
  f.outbox->finish_batch(*first);

  // An echo sent while the flood still has most of its records queued goes in the very next batch.
  ASSERT_TRUE(echo->send(Json{{"bytes", "f"}}));
  auto second = f.outbox->take_batch();
  ASSERT_TRUE(second);
  // The echo's new record leads the second batch while most of the flood still waits.
  EXPECT_EQ(ids_of(*second).front(), 2u);
  f.outbox->finish_batch(*second);

  // Two floods alternate: each batch holds records of both, about half each.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(other_flood->send(Json{{"bytes", std::string(150, 'b')}}));
  auto shared = f.outbox->take_batch();
  ASSERT_TRUE(shared);
  auto mixed = ids_of(*shared);
  // Counts of channel 1 and channel 3 records in a batch taken once both floods are queued.
  const auto ones = std::count(mixed.begin(), mixed.end(), 1u), threes = std::count(mixed.begin(), mixed.end(), 3u);
  EXPECT_GE(ones, 2);
  EXPECT_GE(threes, 2);
  // Alternation leaves neither flood more than one record ahead in the batch; five records, for
  // example, split three and two.
  EXPECT_LE(std::abs(ones - threes), 1);
  f.outbox->finish_batch(*shared);

  // Every record arrives once, in order within its channel.
  auto rest = f.drain_all();
  // Each flood's seq in the remaining records must continue from how many of its records the three
  // inspected batches already carried; the event's 0 and the echo's 2 in those batches are
  // skipped.
  std::map<std::uint64_t, std::uint64_t> next{{1, 0}, {3, 0}};
  for (const auto& batch_ids : {ids, ids_of(*second), mixed})
    for (auto id : batch_ids)
      if (id == 1 || id == 3) ++next[id];
  for (const auto& e : rest) {
    const std::uint64_t id = e.at("id");
    EXPECT_EQ(e.at("seq"), next[id]) << "channel " << id;
    ++next[id];
  }
  // All 60 records of each flood were seen, first in the inspected batches and then in the rest,
  // none twice.
  EXPECT_EQ(next[1], 60u);
  EXPECT_EQ(next[3], 60u);
  EXPECT_EQ(f.outbox->total_bytes(), 0u);
  EXPECT_EQ(f.outbox->queued_entries(), 0u);
}

// Here 500 bytes is the light-channel threshold: the flood queues about 7.6 KB, the echo one small
// record. take_batch(true) asks for a light batch, which may carry only events and quiet channels'
// records, even while the one ordinary slot is taken.
TEST(Outbox, a_light_batch_carries_events_and_quiet_channels_only_and_goes_with_every_batch_out) {
  OutboxLimits limits;
  limits.batch_bytes = 4000;
  limits.batches_in_flight = 1;
  limits.light_channel_bytes = 500;
  OutboxFixture f(limits);
  f.outbox->page_ready();
  auto flood = f.channel(1), echo = f.channel(2);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(flood->send(Json{{"bytes", std::string(150, 'a')}}));
  // With only flood records queued, a light batch has nothing it may carry.
  EXPECT_FALSE(f.outbox->take_batch(true)) << "only a flood is queued";
  auto heavy = f.outbox->take_batch();
  ASSERT_TRUE(heavy);
  EXPECT_FALSE(f.outbox->take_batch()) << "the one batch allowed is out";

  // With the heavy batch out, an echo and an event still go, the flood stays.
  const int wakes = f.wakes;
  ASSERT_TRUE(echo->send(Json{{"bytes", "e"}}));
  // The owner must be woken for the echo even though no ordinary batch can go out now.
  EXPECT_GT(f.wakes, wakes) << "the owner hears of work a light batch can take";
  f.outbox->push_event("notice", nullptr);
  auto light = f.outbox->take_batch(true);
  ASSERT_TRUE(light);
  auto entries = core::parse_json(light->text);
  // The light batch holds exactly the event and the echo, the event first, and none of the flood's
  // records.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("k"), "e");
  EXPECT_EQ(entries[1].at("id"), 2);
  // After the light batch only the flood remains, so a second light batch is refused.
  EXPECT_FALSE(f.outbox->take_batch(true));
  f.outbox->finish_batch(*light);
  // With both batches finished, ordinary batches take up the flood again.
  f.outbox->finish_batch(*heavy);
  // The flood goes on in ordinary batches, in order, nothing lost.
  auto rest = f.drain_all();
  ASSERT_FALSE(rest.empty());
  // The flood's 40 records end at seq 39 with nothing skipped.
  EXPECT_EQ(rest.back().at("seq"), 39);
  EXPECT_EQ(f.outbox->total_bytes(), 0u);
}

// backlog_bytes is kept per channel: it counts that channel's record text from send until the
// batch carrying it is finished.
TEST(Outbox, backlog_counts_queued_and_in_flight_bytes_until_the_page_takes_them) {
  OutboxFixture f;
  f.outbox->page_ready();
  auto ch = f.channel(1);
  auto other = f.channel(2);
  EXPECT_EQ(ch->backlog_bytes(), 0u);
  ASSERT_TRUE(ch->send(Json::array({1, 2, 3})));
  const std::size_t queued = ch->backlog_bytes();
  // The backlog is the exact length of the record as written, 38 bytes for this three-number
  // array.
  EXPECT_EQ(queued, std::string(R"({"k":"c","id":1,"seq":0,"msg":[1,2,3]})").size());
  EXPECT_EQ(other->backlog_bytes(), 0u);
  auto batch = f.outbox->take_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(ch->backlog_bytes(), queued) << "in flight still counts";
  f.outbox->finish_batch(*batch);
  EXPECT_EQ(ch->backlog_bytes(), 0u);
}

// Two sends while busy give one wake; draining leaves the outbox idle, so the next send wakes the
// owner again.
TEST(Outbox, wakes_the_owner_once_per_idle_to_busy_change) {
  OutboxFixture f;
  f.outbox->page_ready();
  auto ch = f.channel(1);
  ASSERT_TRUE(ch->send(1));
  ASSERT_TRUE(ch->send(2));
  EXPECT_EQ(f.wakes, 1);
  f.drain_all();
  ASSERT_TRUE(ch->send(3));
  EXPECT_EQ(f.wakes, 2);
}

// Events pushed before any page is ready neither form a batch nor wake the owner; the wake comes
// with page_ready, and the events come out in push order.
TEST(Outbox, holds_events_until_a_page_is_ready_and_keeps_their_order) {
  OutboxFixture f;
  f.outbox->push_event("tarnwick://desktop-launch", nullptr);
  f.outbox->push_event("second", Json{{"x", 1}});
  EXPECT_FALSE(f.outbox->take_batch());
  EXPECT_EQ(f.wakes, 0);
  f.outbox->page_gone();  // the first page load commits: held events wait for the page to come
  f.outbox->page_ready();
  EXPECT_EQ(f.wakes, 1);
  auto entries = f.drain_all();
  ASSERT_EQ(entries.size(), 2u);
  // An event entry carries k "e", the event name and the payload, a null payload written as null.
  EXPECT_EQ(entries[0], (Json{{"k", "e"}, {"event", "tarnwick://desktop-launch"}, {"payload", nullptr}}));
  EXPECT_EQ(entries[1], (Json{{"k", "e"}, {"event", "second"}, {"payload", {{"x", 1}}}}));
}

// page_gone drops queued records and closes the page's channels; a batch already handed out can
// still be finished afterwards, and its bytes are released then.
TEST(Outbox, a_page_that_goes_away_closes_its_channels_and_drops_what_was_queued_for_it) {
  OutboxFixture f;
  f.outbox->page_ready();
  auto ch = f.channel(1);
  ASSERT_TRUE(ch->send(1));
  auto in_flight = f.outbox->take_batch();
  ASSERT_TRUE(ch->send(2));
  f.outbox->page_gone();
  // A send on a channel closed by page_gone returns false instead of queuing.
  EXPECT_FALSE(ch->send(3));
  // The record queued after the in-flight batch was taken is dropped, not kept for the next page.
  EXPECT_EQ(f.outbox->queued_entries(), 0u);
  f.outbox->finish_batch(*in_flight);
  EXPECT_EQ(f.outbox->total_bytes(), 0u);
  // The next page reuses channel ids from 1; its channel starts a fresh sequence.
  f.outbox->page_ready();
  // Same id as before, yet the sequence starts again at 0: sequences belong to one page.
  auto fresh = f.channel(1);
  ASSERT_TRUE(fresh->send("new"));
  auto entries = f.drain_all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("seq"), 0);
  EXPECT_EQ(entries[0].at("msg"), "new");
}

// A channel id the page never announced through expect_channel gets a sink whose sends fail and
// queue nothing.
TEST(Outbox, a_channel_the_current_page_never_named_refuses_records) {
  OutboxFixture f;
  f.outbox->page_ready();
  auto stray = f.outbox->open_channel(42);
  EXPECT_FALSE(stray->send(1));
  EXPECT_EQ(f.outbox->queued_entries(), 0u);
}

TEST(Outbox, a_flooding_producer_waits_at_the_hard_cap_instead_of_growing_memory) {
  OutboxLimits limits;
  limits.batch_bytes = 4096;
  limits.hard_cap_bytes = 16384;
  // With producers allowed to wait, a send at the hard cap blocks until batches are finished, so
  // the outbox stays bounded while the producer thread sends all 400 records.
  OutboxFixture f(limits, /*producers_may_wait=*/true);
  f.outbox->page_ready();
  auto ch = f.channel(1);
  const std::string payload(1000, 'y');
  // seq 999 has as many digits as the largest seq sent here, 399, so entry_bytes is the length of
  // the longest record text in this case.
  const std::size_t entry_bytes = core::dump_json(Json{{"k", "c"}, {"id", 1}, {"seq", 999}, {"msg", payload}}).size();
  constexpr int kRecords = 400;  // 400 KB in all, 25 times the cap
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(ch->send(payload));
    done = true;
  });
  std::size_t most = 0;
  std::size_t delivered = 0;
  for (;;) {
    // Let the producer run ahead as far as it can before each delivery.
    while (!done && f.outbox->total_bytes() < limits.hard_cap_bytes) std::this_thread::yield();
    most = std::max(most, f.outbox->total_bytes());
    auto batch = f.outbox->take_batch();
    // No batch and a finished producer means everything was delivered; otherwise the producer is
    // between sends and the loop waits again.
    if (!batch) {
      if (done) break;
      continue;
    }
    delivered += batch->entries;
    f.outbox->finish_batch(*batch);
  }
  producer.join();
  EXPECT_EQ(delivered, static_cast<std::size_t>(kRecords));
  // The peak may exceed the cap by one record's length and no more.
  EXPECT_LE(most, limits.hard_cap_bytes + entry_bytes);
}

TEST(Outbox, a_producer_waiting_at_the_cap_is_released_when_the_page_goes_away) {
  OutboxLimits limits;
  limits.hard_cap_bytes = 100;
  OutboxFixture f(limits, true);
  f.outbox->page_ready();
  auto ch = f.channel(1);
  // One record of over 200 bytes already exceeds the 100-byte cap, so the producer thread's send
  // has to wait.
  ASSERT_TRUE(ch->send(std::string(200, 'z')));  // over the cap from here on
  std::atomic<int> result{-1};
  std::thread producer([&] { result = ch->send("blocked") ? 1 : 0; });
  while (f.outbox->queued_entries() != 1u) std::this_thread::yield();
  // page_gone must release the waiting producer; the join below would not return while it stayed
  // blocked.
  f.outbox->page_gone();
  producer.join();
  // The released send reports that its record was not accepted.
  EXPECT_EQ(result, 0);
}

// record_text must write byte for byte what dump_json writes, across the extremes of both 64-bit
// integer types, a large double, escapes, invalid UTF-8, empty containers and objects with awkward
// keys.
TEST(Outbox, writes_records_exactly_as_the_json_library_does) {
  Json bytes = Json::array();
  // The numbers 0 to 255 as an ordinary JSON array of numbers, not as a binary value.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  const Json cases[] = {
      nullptr,
      true,
      0,
      -17,
      1000,
      std::uint64_t(18446744073709551615ull),
      std::int64_t(-9223372036854775807ll - 1),
      2.5,
      1e300,
      "plain",
      "quote \" backslash \\ newline \n tab \t \u0001 é",
      std::string("bad utf-8 \xff\xfe end"),
      Json::array(),
      Json::object(),
      bytes,
      Json::array({1, -1, 1000, 999, 100, 10, 9, 0, 1.5, "x", nullptr, Json::array({Json::object()})}),
      Json{{"type", "data"}, {"data", bytes}},
      Json{{"type", "status"}, {"state", "closed"}, {"message", nullptr}, {"retryable", false}},
      Json{{"k\"ey", {{"nested", Json::array({1, 2})}}}, {"ünïcode", 1}},
  };
  // The streamed text names the failing case by its dump_json form.
  for (const auto& c : cases) EXPECT_EQ(webview::record_text(c), core::dump_json(c)) << core::dump_json(c);
}

// bridge::byte_value wraps raw bytes; through the outbox they reach the page as an object whose
// only key is bridge::kBytesMarker and whose value is base64 text. Payloads cover none, a single
// zero byte, all 256 values, and 65537 bytes, one more than 64 KiB.
TEST(Outbox, byte_payloads_held_whole_go_out_as_base64_under_the_marker) {
  OutboxFixture f;
  f.outbox->page_ready();
  auto ch = f.channel(2);
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::vector<std::uint8_t>> payloads = {{}, {0}, all, std::vector<std::uint8_t>(65537, 0xab)};
  for (const auto& p : payloads)
    ASSERT_TRUE(ch->send(Json{{"type", "data"}, {"bytes", bridge::byte_value(p)}, {"after", 1}}));
  auto entries = f.drain_all();
  ASSERT_EQ(entries.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const Json& msg = entries[i].at("msg");
    EXPECT_EQ(msg.at("type"), "data");
    // The keys beside the payload must come through its conversion unchanged.
    EXPECT_EQ(msg.at("after"), 1) << "the keys after the payload are intact";
    const Json& wire = msg.at("bytes");
    ASSERT_TRUE(wire.is_object() && wire.size() == 1 && wire.at(bridge::kBytesMarker).is_string()) << wire.dump();
    // Decoding the base64 text must give back exactly the bytes that were sent.
    EXPECT_EQ(core::decode_base64(wire.at(bridge::kBytesMarker).get<std::string>()), payloads[i]);
  }
  EXPECT_EQ(f.outbox->total_bytes(), 0u);
}

TEST(Outbox, sinks_that_want_records_see_number_arrays_where_the_bridge_sends_base64) {
  // A sink of its own that keeps every message it is handed and accepts all of them.
  struct RecordSink : bridge::ChannelSink {
    bool send(Json message) override {
      seen.push_back(std::move(message));
      return true;
    }
    std::vector<Json> seen;
  };
  auto sink = std::make_shared<RecordSink>();
  bridge::Channel channel(sink);
  ASSERT_TRUE(channel.send(Json{{"type", "data"}, {"bytes", bridge::byte_value({27, 91, 65})}}));
  ASSERT_TRUE(channel.send(Json{{"list", Json::array({bridge::byte_value({}), bridge::byte_value({255})})}}));
  ASSERT_EQ(sink->seen.size(), 2u);
  // Through a plain sink the bytes 27, 91, 65 arrive as the number array [27,91,65].
  EXPECT_EQ(core::dump_json(sink->seen[0]), R"({"type":"data","bytes":[27,91,65]})");
  // Byte values nested in arrays are converted as well, the empty one to [].
  EXPECT_EQ(core::dump_json(sink->seen[1]), R"({"list":[[],[255]]})");
}

// bytes_from_wire replaces, in place, each marker object in call arguments with binary data that
// core::read::bytes accepts; a plain number array, the record form, is still read as bytes.
TEST(Outbox, call_arguments_in_the_wire_form_become_bytes_for_the_command_readers) {
  struct Case {
    const char* args;
    const char* key;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {R"({"sessionId":"s","data":{"__bytes":"G1tB"}})", "data", {27, 91, 65}},
      {R"({"sessionId":"s","data":{"__bytes":""}})", "data", {}},
      {R"({"sessionIds":["a","b"],"data":{"__bytes":"AP8="}})", "data", {0, 255}},
      // The record form still reads as it always did.
      {R"({"sessionId":"s","data":[1,2,3]})", "data", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    Json args = core::parse_json(c.args);
    webview::bytes_from_wire(args);
    EXPECT_EQ(core::read::bytes(args.at(c.key)), c.bytes) << c.args;
  }
  // Nested payloads are found; an object with other keys beside the marker is left alone, and
  // so reaches the command as the wrong type.
  Json nested = core::parse_json(R"({"a":[{"b":{"__bytes":"AQ=="}}],"c":{"__bytes":"AQ==","x":1}})");
  // The conversion reaches into arrays and nested objects.
  webview::bytes_from_wire(nested);
  EXPECT_TRUE(nested["a"][0]["b"].is_binary());
  // c holds a second key beside the marker, so it stays an ordinary object.
  EXPECT_TRUE(nested["c"].is_object());
  // Two malformed base64 texts, one not a multiple of four characters long and one with a
  // character outside the alphabet; each must make bytes_from_wire throw core::Error with the
  // kBadWireBytes text.
  for (const char* bad : {R"({"data":{"__bytes":"AQ="}})", R"({"data":{"__bytes":"A*=="}})"}) {
    Json args = core::parse_json(bad);
    try {
      webview::bytes_from_wire(args);
      // Reaching this line means no exception was thrown.
      ADD_FAILURE() << bad;
    } catch (const core::Error& e) {
      EXPECT_STREQ(e.what(), webview::kBadWireBytes);
    }
  }
}

// channel_ids collects the __channel value of matching objects at any depth; an integer like 4
// counts, while the string "4", -4 and null give nothing.
TEST(Outbox, finds_every_channel_a_call_names) {
  struct Case {
    const char* args;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {R"({})", {}},
      {R"({"onEvent":{"__channel":4}})", {4}},
      {R"({"a":{"__channel":1},"b":[{"__channel":2}],"c":{"d":{"__channel":3}}})", {1, 2, 3}},
      {R"({"onEvent":{"__channel":"4"}})", {}},
      {R"({"onEvent":{"__channel":-4}})", {}},
      {R"({"onEvent":null})", {}},
  };
  for (const auto& c : cases) {
    auto ids = webview::channel_ids(core::parse_json(c.args));
    // Sorting makes the comparison independent of the order in which the arguments are searched.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.args;
  }
}

// What the shell asks of the page's web process at each tick, one letter a tick (C: a full
// collection then a trim, T: a trim) until the schedule stops. `start` is what happens before the
// first tick (a close, or output of that many bytes); `before[i]` bytes of output reach the page in
// the interval that ends with tick i, and `waiting[i]` bytes wait in the shell for the page at that
// tick, none after the lists.
TEST(TrimSchedule, collects_the_page_heap_only_once_a_flood_went_quiet_and_trims_for_a_while_after) {
  // Per the cases, 16 MiB delivered is the size from which collections start: 16 MiB minus one
  // byte starts nothing.
  constexpr std::size_t MiB = 1u << 20;
  // Tick 0 trims, ticks 1 to 3 collect, ticks 4 to 39 trim: 1 + 3 + 36 = 40 letters.
  const std::string after_flood = "T" + std::string(3, 'C') + std::string(36, 'T');  // 40 ticks
  struct Case {
    const char* what;
    std::optional<std::size_t> start;  // none: a session closed
    std::vector<std::size_t> before;
    std::vector<std::size_t> waiting;
    std::string expected;
  };
  // Reading the second case: 2 MiB still arrives in each of ticks 0 to 2, so the three collections
  // move from ticks 1-3 to ticks 3-5 and 34 trims follow, 40 ticks again. In the second-flood case
  // 16 MiB at tick 4 brings three more collections and 36 fresh trims, 44 ticks.
  const std::vector<Case> cases = {
      {"a flood: it fills the first tick, the next three collect", 16 * MiB, {}, {}, after_flood},
      {"output still flowing holds the collections back", 16 * MiB, {2 * MiB, 2 * MiB, 2 * MiB}, {},
       "TTT" + std::string(3, 'C') + std::string(34, 'T')},
      {"a slow page takes little but the shell holds the rest for it", 16 * MiB, {0, 0, 2 * MiB, 0},
       {8 * MiB, 6 * MiB, 4 * MiB, 2 * MiB}, "TTTT" + std::string(3, 'C') + std::string(33, 'T')},
      {"a trickle after the flood counts as quiet", 16 * MiB, {512u << 10, 512u << 10}, {64u << 10}, after_flood},
      {"a second flood asks for its own collections and prolongs the trims", 16 * MiB, {0, 0, 0, 0, 16 * MiB}, {},
       "TCCCT" + std::string(3, 'C') + std::string(36, 'T')},
      {"output under a flood's size starts nothing", 16 * MiB - 1, {}, {}, ""},
      {"a close trims for a short while and collects nothing", std::nullopt, {}, {}, "TTTTT"},
  };
  for (const auto& c : cases) {
    webview::TrimSchedule schedule;
    if (c.start) schedule.output_delivered(*c.start);
    else schedule.session_closed();
    std::string asked;
    // The 100-tick bound ends a schedule that never stops; the longest expected string is 44
    // letters, so a runaway shows as a 100-letter mismatch.
    for (std::size_t tick = 0; schedule.running() && asked.size() < 100; ++tick) {
      // Output reported here falls in the interval that ends with this tick.
      if (tick < c.before.size()) schedule.output_delivered(c.before[tick]);
      const std::size_t waiting = tick < c.waiting.size() ? c.waiting[tick] : 0;
      // Anything other than Collect is written as T.
      asked += schedule.tick(waiting) == webview::PageMemoryRequest::Collect ? 'C' : 'T';
    }
    EXPECT_EQ(asked, c.expected) << c.what;
  }
}

TEST(KeysBeforePress, tells_how_long_before_the_latest_press_the_last_key_came) {
  // Events as (kind, X server time); what the page is told after the last one.
  struct Case {
    const char* what;
    std::vector<std::pair<char, std::uint32_t>> events;
    std::optional<std::uint32_t> expected;
  };
  // Worked numbers: keys at 1000 and 1015, press at 1030 give 1030 - 1015 = 15. Time 0 marks a
  // synthesised event: a key at 0 is passed over, giving 1030 - 1000 = 30, and a press at 0 leaves
  // nothing. Across the wrap, 0x10 - 0xFFFFFFF0 in 32-bit unsigned arithmetic is 0x20. A key
  // stamped after the press gives nothing, not a wrapped huge value.
  const std::vector<Case> cases = {
      {"no key yet", {{'p', 1000}}, std::nullopt},
      {"keys then a press", {{'k', 1000}, {'k', 1015}, {'p', 1030}}, 15u},
      {"the latest press counts", {{'k', 1000}, {'p', 1030}, {'p', 5000}}, 4000u},
      {"a key after the press is not before it", {{'k', 1000}, {'p', 1030}, {'k', 1040}}, 30u},
      {"a synthesised key without a time", {{'k', 1000}, {'k', 0}, {'p', 1030}}, 30u},
      {"a synthesised press without a time", {{'k', 1000}, {'p', 0}}, std::nullopt},
      {"across the wrap of the server's clock", {{'k', 0xFFFFFFF0u}, {'p', 0x10}}, 0x20u},
      {"a key stamped after the press", {{'k', 2000}, {'p', 1990}}, std::nullopt},
  };
  for (const auto& c : cases) {
    webview::KeysBeforePress keys;
    // Dispatches each event to key or press by its kind letter.
    for (auto [kind, time] : c.events) kind == 'k' ? keys.key(time) : keys.press(time);
    EXPECT_EQ(keys.key_before_press(), c.expected) << c.what;
  }
}

// A main loop of our own: what the input method queues while it takes a key (its commit) and the
// order's wait for it run in the order they were queued, as the toolkit's loop runs idle callbacks
// of one priority.
struct OrderLoop {
  // Callbacks run one per turn, oldest first, as idle callbacks of one priority would.
  std::deque<std::function<void()>> queued;
  // Everything handed on, in the order it was handed on.
  std::string handed_on;
  // The order gets two callbacks: one hands an event to take, the other is asked to queue a settle
  // callback. That callback goes to the back of queued, so it runs only after everything the input
  // method queued before it, and only then does order.settled() let a held key go.
  webview::InputOrder<std::string> order{[this](std::string event) { take(event); },
                                         [this] { queued.push_back([this] { order.settled(); }); }};

  // The input method composes: a dead key (a capital letter here) waits, the next letter's commit
  // comes later from the loop. Button presses ('#') and other letters are handed on as they are.
  std::string dead;
  void take(const std::string& event) {
    if (event == "#") {
      handed_on += event;
    } else if (std::isupper(static_cast<unsigned char>(event[0]))) {
      dead = event;
    } else if (!dead.empty()) {
      // The commit is queued, not handed on, as a real commit arrives later from the main loop.
      queued.push_back([this, commit = "(" + dead + event + ")"] { handed_on += commit; });
      dead.clear();
    } else {
      handed_on += event;
    }
  }
  // Runs at most the oldest callback; a turn with nothing queued does nothing.
  void turn() {
    if (queued.empty()) return;
    auto next = std::move(queued.front());
    queued.pop_front();
    next();
  }
};

// Trace of "Eex....": E is handed on and its settle queued; e and x are held. Turn 1 runs that
// settle, releasing e, which queues the commit "(Ee)" and then e's settle. Turn 2 hands on "(Ee)",
// turn 3 releases x, turn 4 runs x's settle. Result "(Ee)x".
TEST(InputOrder, a_key_waits_for_what_the_input_method_queued_for_the_key_before_it) {
  // Script: a letter arrives from the display, '.' is one turn of the main loop, '#' a button
  // press. Handed on: letters as they are, a commit as (Dead letter).
  struct Case {
    const char* what;
    const char* script;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"keys with the loop idle between them", "a.b.c.", "abc"},
      {"keys faster than the loop turns", "abc...", "abc"},
      {"a commit and the key typed right after it", "Eex....", "(Ee)x"},
      {"the letter typed after a composed one waits for its commit", "UuxGaOoNn................", "(Uu)x(Ga)(Oo)(Nn)"},
      {"a click after a composed key stays after its commit", "Ee#...", "(Ee)#"},
      {"a click with nothing held goes at once", "#a.#.", "#a#"},
  };
  for (const auto& c : cases) {
    OrderLoop loop;
    for (const char* p = c.script; *p; ++p) {
      if (*p == '.') {
        loop.turn();
      } else {
        // The second argument tells whether the event is a key; '#' passes false.
        loop.order.arrived(std::string(1, *p), *p != '#');
      }
    }
    EXPECT_EQ(loop.handed_on, c.expected) << c.what;
    // After every script nothing is left held, so no key stays stuck.
    EXPECT_FALSE(loop.order.holding()) << c.what;
  }
}

// The first key goes at once and leaves the order holding until its settle runs; b waits behind
// it, the first turn releases b, the second runs b's own settle.
TEST(InputOrder, nothing_is_held_once_the_loop_has_run_and_the_first_key_goes_at_once) {
  OrderLoop loop;
  loop.order.arrived("a", true);
  EXPECT_EQ(loop.handed_on, "a");
  EXPECT_TRUE(loop.order.holding());
  loop.order.arrived("b", true);
  EXPECT_EQ(loop.handed_on, "a");
  loop.turn();
  EXPECT_EQ(loop.handed_on, "ab");
  loop.turn();
  EXPECT_FALSE(loop.order.holding());
}

// Whatever the variable held before, none or "1" included, prefer_synchronous_input_method leaves
// it at "1" and core::own_environment_variable then reports it as the app's.
TEST(InputOrder, the_input_method_switch_is_set_as_the_apps_own_whatever_the_environment_said) {
  for (const char* before : {static_cast<const char*>(nullptr), "0", "2", "1"}) {
    if (before) {
      ::setenv(webview::kInputMethodSyncVariable, before, 1);
    } else {
      ::unsetenv(webview::kInputMethodSyncVariable);
    }
    webview::prefer_synchronous_input_method();
    EXPECT_STREQ(std::getenv(webview::kInputMethodSyncVariable), "1") << (before ? before : "unset");
    EXPECT_TRUE(core::own_environment_variable(webview::kInputMethodSyncVariable));
  }
  ::unsetenv(webview::kInputMethodSyncVariable);
}

// refuse_shell_command returns nullopt to allow and the refusal message otherwise; these 16 names
// are allowed in the window labelled main, with or without automation, and refused in any other
// window.
TEST(ShellPermissions, allows_exactly_the_permitted_commands_and_only_in_the_main_window) {
  const std::vector<std::string> permitted = {
      "dialog|open",       "event|listen",         "event|unlisten",        "window|close",
      "window|minimize",   "window|toggle_maximize", "window|start_dragging", "window|is_fullscreen",
      "window|set_fullscreen", "window|is_maximized", "window|show",          "window|set_focus",
      "opener|open_url",       "window|set_theme",       "window|key_before_press", "clipboard|write_text"};
  // Equal sizes plus the loop below make the allowed set exactly this list.
  ASSERT_EQ(webview::allowed_shell_commands().size(), permitted.size());
  for (const auto& name : permitted) {
    EXPECT_EQ(webview::refuse_shell_command("plugin:" + name, "main", false), std::nullopt) << name;
    EXPECT_EQ(webview::refuse_shell_command("plugin:" + name, "settings", false),
              "The shell command `" + name + "` is only allowed in the main window");
  }
  struct Case {
    const char* cmd;
    bool automation;
    std::optional<std::string> refusal;
  };
  // Names outside the list are refused with or without automation; window|Show is refused although
  // window|show is allowed.
  const Case cases[] = {
      {"plugin:window|outer_position", false, "The shell command `window|outer_position` is not allowed"},
      {"plugin:window|set_title", true, "The shell command `window|set_title` is not allowed"},
      {"plugin:shell|open", false, "The shell command `shell|open` is not allowed"},
      {"plugin:fs|read_file", true, "The shell command `fs|read_file` is not allowed"},
      {"plugin:window|Show", false, "The shell command `window|Show` is not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(webview::refuse_shell_command(c.cmd, "main", c.automation), c.refusal) << c.cmd;

  // The end-to-end suite's commands, those that drive the window and those that change what the
  // app trusts, are granted only by the executable that has them (the test one), and even there
  // only under automation.
  const std::string_view hooks[] = {"automation|echo",         "automation|stream",
                                    "automation|echo_bytes",   "automation|handovers",
                                    "automation|file_dialogs", "automation|answer_file_dialog",
                                    "automation|drop_files",   "automation|gtk_theme",
                                    "automation|page_trims",   "automation|update_source",
                                    "automation|ftps_test_roots"};
  for (std::string_view hook : hooks) {
    const std::string cmd = "plugin:" + std::string(hook);
    const std::string refusal = "The shell command `" + std::string(hook) + "` is not allowed";
    EXPECT_EQ(webview::refuse_shell_command(cmd, "main", true), refusal) << hook;
    EXPECT_EQ(webview::refuse_shell_command(cmd, "main", false), refusal) << hook;
    EXPECT_EQ(webview::refuse_shell_command(cmd, "main", false, hooks), refusal) << hook;
    EXPECT_EQ(webview::refuse_shell_command(cmd, "main", true, hooks), std::nullopt) << hook;
    EXPECT_EQ(webview::refuse_shell_command(cmd, "settings", true, hooks),
              "The shell command `" + std::string(hook) + "` is only allowed in the main window");
  }
  // A name missing from the passed list stays refused even under automation.
  EXPECT_EQ(webview::refuse_shell_command("plugin:automation|fs_roots", "main", true, hooks),
            "The shell command `automation|fs_roots` is not allowed");
  // True for a plugin: command, false for an app command name without that prefix.
  EXPECT_TRUE(webview::is_shell_command("plugin:window|show"));
  EXPECT_FALSE(webview::is_shell_command("list_hosts"));
}

// Allow only for the app scheme on exactly the host localhost, no port, in the same window; an
// http or https link with a valid host opens externally only with a user gesture, and everything
// else, other schemes and deep links included, is refused.
TEST(OriginLock, keeps_the_page_on_the_app_origin_and_sends_clicked_web_links_out) {
  using webview::NavigationVerdict;
  struct Case {
    const char* uri;
    bool new_window;
    bool gesture;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"tarnwick-ui://localhost/index.html", false, false, NavigationVerdict::Allow},
      {"tarnwick-ui://localhost/", false, false, NavigationVerdict::Allow},
      {"tarnwick-ui://localhost", false, false, NavigationVerdict::Allow},
      {"tarnwick-ui://localhost/index.html#x", false, true, NavigationVerdict::Allow},
      {"tarnwick-ui://localhost.evil/", false, false, NavigationVerdict::Refuse},
      {"tarnwick-ui://localhost:8080/", false, false, NavigationVerdict::Refuse},
      {"tarnwick-ui://other/", false, false, NavigationVerdict::Refuse},
      {"tarnwick-ui://localhost/index.html", true, true, NavigationVerdict::Refuse},
      {"https://example.com/", false, false, NavigationVerdict::Refuse},
      {"https://example.com/", false, true, NavigationVerdict::OpenExternally},
      {"http://127.0.0.1:9/x", true, true, NavigationVerdict::OpenExternally},
      {"https://example.com/", true, false, NavigationVerdict::Refuse},
      {"https:///nohost", false, true, NavigationVerdict::Refuse},
      {"https://exa mple.com/", false, true, NavigationVerdict::Refuse},
      {"file:///etc/passwd", false, true, NavigationVerdict::Refuse},
      {"javascript:alert(1)", false, true, NavigationVerdict::Refuse},
      {"data:text/html,<p>x</p>", false, true, NavigationVerdict::Refuse},
      {"about:blank", false, false, NavigationVerdict::Refuse},
      {"tarnwick://open?profile=0b4e8a39-1a51-4c80-9f3f-0d5f6b0a9f01", false, true, NavigationVerdict::Refuse},
  };
  // Each case is passed as a {uri, new_window, gesture} triple, in that order.
  for (const auto& c : cases)
    EXPECT_EQ(webview::navigation_verdict({c.uri, c.new_window, c.gesture}), c.verdict) << c.uri;
}

// A version is exactly three dot-separated decimal numbers; a leading zero, an empty part, a
// letter, or too few or too many parts throws core::Error.
TEST(AppContext, parses_versions_strictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"1.0.0", true}, {"10.20.30", true}, {"1.0", false},   {"1.0.0.0", false},
                        {"01.0.0", false}, {"1.a.0", false},  {"", false},      {"1..0", false}};
  for (const auto& c : cases) {
    if (c.ok)
      EXPECT_NO_THROW(webview::parse_version(c.text)) << c.text;
    else
      EXPECT_THROW(webview::parse_version(c.text), core::Error) << c.text;
  }
  // The parts are read as numbers: "10.20.30" gives major 10, minor 20 and patch 30.
  auto v = webview::parse_version("10.20.30");
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 30u);
}

// The hashes go after 'self' in script-src in the order given, one space apart; the other
// directives are fixed text.
TEST(AppContext, policy_lists_the_directives_in_order_with_the_script_hashes) {
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(webview::content_security_policy(hashes),
            "default-src 'none'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'; "
            "connect-src 'none'; img-src 'self' data:; font-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
}

// Checks app_context's main window against fixed values: label, title, sizes, hidden at creation,
// background colour, and the deep-link schemes in order.
TEST(AppContext, the_window_settings_are_those_of_the_main_window) {
  auto context = webview::app_context();
  const auto& w = context.config.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Ruvex");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1280, 820));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(900, 580));
  EXPECT_FALSE(w.visible_at_creation);
  EXPECT_EQ((std::array<int, 4>{w.background.r, w.background.g, w.background.b, w.background.a}),
            (std::array<int, 4>{9, 9, 11, 255}));
  EXPECT_EQ(context.config.deep_link_schemes[0], "ruvex");
  EXPECT_EQ(context.config.deep_link_schemes[1], "tarnwick");
  EXPECT_EQ(webview::window_icon_rgba().size(), 4096u);
}

namespace {

// Reads a packaging icon from the source tree whole; a file that cannot be opened gives an empty
// vector, which the size checks then fail on.
std::vector<std::uint8_t> icon_file(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/packaging/icons/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Four bytes most significant first: 00 00 01 00 gives 256.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Four bytes least significant first: 00 01 00 00 gives 256.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24;
}

// Width and height of a PNG, from its header; {0, 0} when it is not one.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& b, std::size_t at = 0) {
  static const std::uint8_t magic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The 8-byte signature and the IHDR chunk's 4-byte length and 4-byte type come first, so width
  // sits at 16 and height at 20, both big-endian; fewer than 24 bytes cannot hold them.
  if (b.size() < at + 24 || !std::equal(magic, magic + 8, b.begin() + static_cast<std::ptrdiff_t>(at))) return {0, 0};
  return {be32(b, at + 16), be32(b, at + 20)};
}

}  // namespace

// The first three configured icon files must be 32, 128 and 256 pixels square, in that order.
TEST(AppConfig, the_icon_files_are_the_named_sizes_and_the_window_uses_the_same_images) {
  const auto& names = webview::app_context().config.icons;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{32, 32}, {128, 128}, {256, 256}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Configured names carry an "icons/" prefix, dropped to find the file in packaging/icons.
    auto file = icon_file(std::string(names[i]).substr(std::string("icons/").size()));
    EXPECT_EQ(png_size(file), sizes[i]) << names[i];
  }
  // The window's larger icons are the 128 and 256 files, byte for byte.
  auto pngs = webview::window_icon_pngs();
  // window_icon_pngs yields the 128 file first and the @2x file second.
  EXPECT_EQ(std::vector<std::uint8_t>(pngs[0].begin(), pngs[0].end()), icon_file("128x128.png"));
  EXPECT_EQ(std::vector<std::uint8_t>(pngs[1].begin(), pngs[1].end()), icon_file("128x128@2x.png"));

  // icon.ico: a directory of PNG images, 16 to 256 pixels, each inside the file.
  auto ico = icon_file("icon.ico");
  ASSERT_GE(ico.size(), 6u);
  // An ICO header opens with a zero 16-bit field and the little-endian type 1.
  EXPECT_EQ((std::array<int, 4>{ico[0], ico[1], ico[2], ico[3]}), (std::array<int, 4>{0, 0, 1, 0}));
  std::vector<std::uint32_t> ico_sizes;
  // The image count is little-endian at bytes 4 and 5; 16-byte directory entries follow the 6-byte
  // header.
  for (std::size_t n = 0; n < std::size_t(ico[4] | ico[5] << 8); ++n) {
    std::size_t entry = 6 + 16 * n;
    ASSERT_LE(entry + 16, ico.size());
    // Each entry holds its image length at +8 and file offset at +12, little-endian; the image
    // must lie inside the file.
    std::uint32_t length = le32(ico, entry + 8), offset = le32(ico, entry + 12);
    ASSERT_LE(std::size_t(offset) + length, ico.size());
    auto [w, h] = png_size(ico, offset);
    // A width byte of 0 stands for 256, which one byte cannot hold.
    EXPECT_EQ(w, ico[entry] == 0 ? 256u : ico[entry]);
    EXPECT_EQ(w, h);
    ico_sizes.push_back(w);
  }
  EXPECT_EQ(ico_sizes, (std::vector<std::uint32_t>{16, 32, 48, 256}));

  // icon.icns: "icns", its whole length, then typed entries that fill it exactly.
  auto icns = icon_file("icon.icns");
  // An ICNS file has the magic "icns", its total length big-endian at 4, then entries from 8, each
  // a 4-byte type and a 4-byte big-endian length that includes those 8 bytes.
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::vector<std::string> types;
  std::size_t at = 8;
  while (at + 8 <= icns.size()) {
    std::uint32_t length = be32(icns, at + 4);
    // A length under 8 could not cover its own header and would stall the walk.
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    types.emplace_back(icns.begin() + static_cast<std::ptrdiff_t>(at), icns.begin() + static_cast<std::ptrdiff_t>(at + 4));
    // Each entry's data must begin with a PNG header.
    EXPECT_NE(png_size(icns, at + 8).first, 0u) << types.back();
    at += length;
  }
  // The entries must end exactly at the file's end, matching the stated total.
  EXPECT_EQ(at, icns.size());
  EXPECT_EQ(types, (std::vector<std::string>{"icp4", "icp5", "ic07", "ic08", "ic09"}));
}

// find_asset is keyed by absolute path: "/" gives the same entry as "/index.html", while a name
// without the leading slash or with ".." is not found.
TEST(EmbeddedAssets, every_asset_decompresses_and_every_script_has_its_hash_in_the_policy) {
  auto context = webview::app_context();
  ASSERT_NE(webview::find_asset("/"), nullptr);
  EXPECT_EQ(webview::find_asset("/"), webview::find_asset("/index.html"));
  EXPECT_EQ(webview::find_asset("/missing.js"), nullptr);
  EXPECT_EQ(webview::find_asset("index.html"), nullptr);
  EXPECT_EQ(webview::find_asset("/../index.html"), nullptr);
  std::size_t scripts = 0;
  for (const auto& asset : webview::embedded_assets()) {
    std::string bytes = webview::decompress_asset(asset);
    // original_size in the table must match the decompressed length.
    EXPECT_EQ(bytes.size(), asset.original_size) << asset.path;
    EXPECT_EQ(webview::find_asset(asset.path), &asset);
    if (!asset.content_type.starts_with("text/javascript")) continue;
    ++scripts;
    unsigned char digest[32];
    unsigned int len = 0;
    ASSERT_TRUE(EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr));
    unsigned char b64[64];
    // EVP_EncodeBlock writes base64 without line breaks and returns its length, 44 for the 32-byte
    // digest; with "'sha256-" and the closing quote the source is 8 + 44 + 1 = 53 characters. b64
    // has room for the 44 characters and the terminating NUL.
    int n = EVP_EncodeBlock(b64, digest, 32);
    std::string source = "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
    EXPECT_EQ(source.size(), 53u);
    // The leading space makes the hash match as a separate source after the one before it.
    EXPECT_NE(context.content_security_policy.find(" " + source), std::string::npos) << asset.path;
  }
  // script_hashes has one entry per script asset.
  EXPECT_EQ(webview::script_hashes().size(), scripts);
  const auto* index = webview::find_asset("/index.html");
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
}

TEST(EmbeddedAssets, a_damaged_asset_fails_to_decompress) {
  const auto* index = webview::find_asset("/index.html");
  // The truncated bytes live in a copy, so the real table is untouched; broken points at that
  // copy, which outlives the call.
  std::vector<unsigned char> damaged(index->data, index->data + index->size);
  damaged.resize(damaged.size() / 2);
  webview::EmbeddedAsset broken = *index;
  broken.data = damaged.data();
  broken.size = damaged.size();
  EXPECT_THROW(webview::decompress_asset(broken), core::Error);
}

// decode_handover gives nothing for text that is not complete JSON or not an object with an args
// array of strings and a string cwd.
TEST(SingleInstance, hand_over_text_round_trips_and_odd_shapes_are_refused) {
  webview::Handover h{{"/usr/bin/tarnwick", "tarnwick://open?profile=x", "\xff\xfe"}, "/home/u/dir"};
  auto back = webview::decode_handover(webview::encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args[0], h.args[0]);
  EXPECT_EQ(back->args[1], h.args[1]);
  // Invalid UTF-8 comes back replaced: each of the two bad bytes becomes the three bytes ef bf bd.
  EXPECT_EQ(back->args[2], "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(back->cwd, h.cwd);
  for (const char* bad : {"", "[]", "{}", R"({"args":[]})", R"({"args":"x","cwd":""})", R"({"args":[1],"cwd":""})",
                          R"({"args":[],"cwd":5})", "{\"args\":[],\"cwd\":\"\""})
    EXPECT_FALSE(webview::decode_handover(bad)) << bad;
}

// instance_socket_dir uses XDG_RUNTIME_DIR only when it is absolute and private; 0700 passes and
// 0755 does not. Otherwise it creates a per-user fallback under tmp_root with mode 0700, and gives
// up when that fallback is not private or is a symlink.
TEST(SingleInstance, uses_the_runtime_directory_only_when_it_is_private) {
  TempDir tmp;
  const uid_t uid = ::getuid();
  const std::string runtime = tmp.path + "/run";
  const std::string tmp_root = tmp.path + "/tmp";
  fs::create_directory(runtime);
  fs::create_directory(tmp_root);
  // MapEnvironment supplies variables from a map, so the process environment is not touched.
  core::MapEnvironment env;
  env.values["XDG_RUNTIME_DIR"] = runtime;

  ::chmod(runtime.c_str(), 0700);
  EXPECT_EQ(webview::instance_socket_dir(env, uid, tmp_root), runtime);

  ::chmod(runtime.c_str(), 0755);
  // The fallback name ends in the numeric uid, giving each user a directory of their own.
  const std::string fallback = tmp_root + "/tarnwick-" + std::to_string(uid);
  EXPECT_EQ(webview::instance_socket_dir(env, uid, tmp_root), fallback);
  struct stat st {};
  // lstat, not stat, so the check sees the directory entry itself and not a link target.
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A relative runtime path is passed over just like a public one.
  env.values["XDG_RUNTIME_DIR"] = "relative/dir";
  EXPECT_EQ(webview::instance_socket_dir(env, uid, tmp_root), fallback);

  // A fallback directory someone else could enter, or a link planted in its place, is not used.
  ::chmod(fallback.c_str(), 0777);
  // An existing fallback open to others makes the function give up rather than use it.
  EXPECT_EQ(webview::instance_socket_dir(env, uid, tmp_root), std::nullopt);
  fs::remove(fallback);
  fs::create_directory_symlink(runtime, fallback);
  // So does a symlink in the fallback's place, even one pointing at this user's private directory.
  EXPECT_EQ(webview::instance_socket_dir(env, uid, tmp_root), std::nullopt);
}

namespace {

// Collects handovers from the guard's listener, which may call from another thread, hence the
// mutex and condition variable.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<webview::Handover> launches;
  webview::InstanceGuard::Callback callback() {
    return [this](webview::Handover h) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(h));
      cv.notify_all();
    };
  }
  webview::Handover wait_one() {
    std::unique_lock lock(mutex);
    // Waits at most 30 seconds; on timeout a default Handover is returned, so the comparison fails
    // instead of the case hanging.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return !launches.empty(); });
    return launches.empty() ? webview::Handover{} : launches.front();
  }
};

}  // namespace

TEST(SingleInstance, a_second_launch_hands_its_arguments_and_directory_to_the_first) {
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0700);
  // acquire returns the outcome and a guard; First means this process now owns the socket.
  auto [first, guard] = webview::InstanceGuard::acquire(tmp.path, {{"tarnwick"}, "/"});
  ASSERT_EQ(first, webview::InstanceGuard::Outcome::First);
  struct stat st {};
  ASSERT_EQ(::lstat(guard->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The socket carries no group or other permission bits.
  EXPECT_EQ(st.st_mode & 077, 0u);
  Received received;
  // The callback is registered before the second launch connects.
  guard->listen(received.callback());

  webview::Handover second{{"/usr/bin/tarnwick", "tarnwick://open?profile=abc"}, "/srv/work"};
  auto [outcome, none] = webview::InstanceGuard::acquire(tmp.path, second);
  EXPECT_EQ(outcome, webview::InstanceGuard::Outcome::HandedOver);
  // A launch that handed over gets no guard.
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(received.wait_one(), second);
}

// A socket bound but never listening refuses connections; acquire is expected to take its path
// over and return First with a guard.
TEST(SingleInstance, a_socket_left_by_an_instance_that_ended_is_taken_over) {
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0700);
  const std::string path = tmp.path + "/tarnwick.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listening: what a crashed instance leaves
  }
  auto [outcome, guard] = webview::InstanceGuard::acquire(tmp.path, {{"tarnwick"}, "/"});
  EXPECT_EQ(outcome, webview::InstanceGuard::Outcome::First);
  ASSERT_TRUE(guard);
}

// A regular file at the socket path is left in place, and acquire reports Unguarded with no guard.
TEST(SingleInstance, a_file_in_place_of_the_socket_leaves_the_launch_unguarded) {
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0700);
  { std::ofstream(tmp.path + "/tarnwick.sock") << "not a socket"; }
  auto [outcome, guard] = webview::InstanceGuard::acquire(tmp.path, {{"tarnwick"}, "/"});
  EXPECT_EQ(outcome, webview::InstanceGuard::Outcome::Unguarded);
  EXPECT_TRUE(fs::is_regular_file(tmp.path + "/tarnwick.sock"));
}

TEST(SingleInstance, connections_from_another_user_are_closed_unread) {
  // Only root can switch the child to another user id.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir tmp;
  // The listener's directory is normally private; open it here so another user can reach the
  // socket and the peer check is what stops them.
  ::chmod(tmp.path.c_str(), 0755);
  auto [outcome, guard] = webview::InstanceGuard::acquire(tmp.path, {{"tarnwick"}, "/"});
  ASSERT_EQ(outcome, webview::InstanceGuard::Outcome::First);
  ::chmod(guard->socket_path().c_str(), 0777);
  Received received;
  guard->listen(received.callback());

  // A well-formed launch, so a refusal cannot come from bad content.
  const std::string message = webview::encode_handover({{"tarnwick", "from-nobody"}, "/"});
  const std::string path = guard->socket_path();
  pid_t child = ::fork();
  if (child == 0) {
    // The group is changed before the user, since after dropping root the process can no longer
    // change its group. Exit codes 10, 11 and 12 tell a failed switch, a failed connect and a
    // received reply apart.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // _exit leaves the forked child without running the parent's exit handlers or test teardown.
    _exit(n <= 0 ? 0 : 12);  // closed (or reset) without an acknowledgement
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The listener still serves its own user, and the other user's launch never arrived.
  webview::Handover own{{"tarnwick", "own"}, "/"};
  auto [second, none] = webview::InstanceGuard::acquire(tmp.path, own);
  EXPECT_EQ(second, webview::InstanceGuard::Outcome::HandedOver);
  EXPECT_EQ(received.wait_one(), own);
  std::lock_guard lock(received.mutex);
  // Exactly one launch arrived, the own user's.
  EXPECT_EQ(received.launches.size(), 1u);
}

TEST(SingleInstance, a_silent_client_does_not_hold_up_the_next_launch) {
  TempDir tmp;
  ::chmod(tmp.path.c_str(), 0700);
  auto [first, guard] = webview::InstanceGuard::acquire(tmp.path, {{"tarnwick"}, "/"});
  ASSERT_EQ(first, webview::InstanceGuard::Outcome::First);
  Received received;
  guard->listen(received.callback());

  // Two clients that connect and never finish: one says nothing, one sends half a launch.
  auto connect_client = [&, &guard = guard] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, guard->socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  int silent = connect_client();
  int trickling = connect_client();
  // Nine bytes, the start of a handover that is never completed.
  ASSERT_EQ(::send(trickling, "{\"args\":[", 9, MSG_NOSIGNAL), 9);

  webview::Handover second{{"/usr/bin/tarnwick", "tarnwick://open?profile=abc"}, "/srv/work"};
  auto [outcome, none] = webview::InstanceGuard::acquire(tmp.path, second);
  EXPECT_EQ(outcome, webview::InstanceGuard::Outcome::HandedOver);
  EXPECT_EQ(received.wait_one(), second);
  // The launch went through while both were still being served: neither connection was ended to
  // make room for it.
  for (int fd : {silent, trickling}) {
    char byte;
    // EAGAIN under MSG_DONTWAIT means the connection is still open and nothing was sent; a closed
    // one would give 0.
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
  }
}

// The web view composites with OpenGL only where a GPU offers a render node; a card node alone
// (display only), other devices, or no directory at all mean software rendering.
TEST(Compositing, a_render_node_is_what_counts_as_a_gpu) {
  // has_render_node is false for a missing directory, an empty one, and one holding only card0 and
  // by-path, and true once renderD128 appears.
  TempDir dir;
  EXPECT_FALSE(webview::has_render_node(dir.path + "/missing"));
  EXPECT_FALSE(webview::has_render_node(dir.path));
  std::ofstream(dir.path + "/card0").put('x');
  fs::create_directory(dir.path + "/by-path");
  EXPECT_FALSE(webview::has_render_node(dir.path));
  std::ofstream(dir.path + "/renderD128").put('x');
  EXPECT_TRUE(webview::has_render_node(dir.path));
}

// The web view's script engine marks with one thread: set when the environment has no choice, the
// user's own value left alone and theirs, the app's value found again after it started itself anew
// still the app's.
TEST(Compositing, the_script_engine_marks_with_one_thread_unless_the_user_chose) {
  const char* name = webview::kGcMarkersVariable;
  const char* outer = std::getenv(name);
  // The value is copied because a later setenv or unsetenv may invalidate the pointer getenv
  // returned.
  const std::string saved = outer ? outer : "";
  struct Case {
    std::optional<std::string> before;
    std::string after;
    bool own;
  };
  // The user's choice first: a name the process once marked as its own stays so.
  for (const Case& c : {Case{"4", "4", false}, Case{std::nullopt, webview::kGcMarkersValue, true},
                        Case{webview::kGcMarkersValue, webview::kGcMarkersValue, true}}) {
    if (c.before) ::setenv(name, c.before->c_str(), 1);
    else ::unsetenv(name);
    webview::prefer_one_gc_marker();
    ASSERT_NE(std::getenv(name), nullptr);
    EXPECT_EQ(std::string(std::getenv(name)), c.after) << c.before.value_or("unset");
    EXPECT_EQ(core::own_environment_variable(name), c.own) << c.before.value_or("unset");
  }
  // Restores what the surrounding environment held, so later cases see it unchanged.
  if (outer) ::setenv(name, saved.c_str(), 1);
  else ::unsetenv(name);
}

// Without a GPU the app and the web view's processes run with the C library's allocator; a choice
// already in the user's environment (any value: WebKit only asks whether the name is set) is left
// alone and stays theirs, and with a GPU nothing changes. The app's own value, found in the
// environment of a process it started again, is still the app's.
TEST(Compositing, software_painting_prefers_the_system_allocator) {
  // Across the four calls, prefer_system_allocator returns true only when it set the variable
  // itself.
  const char* name = webview::kSystemAllocatorVariable;
  const char* outer = std::getenv(name);
  const std::string saved = outer ? outer : "";
  ::unsetenv(name);

  // With true as the argument nothing is set and nothing becomes the app's.
  EXPECT_FALSE(webview::prefer_system_allocator(true));
  EXPECT_EQ(std::getenv(name), nullptr);
  EXPECT_FALSE(core::own_environment_variable(name));

  ::setenv(name, "0", 1);
  // A value already set, even "0", is kept and stays the user's.
  EXPECT_FALSE(webview::prefer_system_allocator(false));
  EXPECT_STREQ(std::getenv(name), "0");
  EXPECT_FALSE(core::own_environment_variable(name));

  ::unsetenv(name);
  // Unset and false: the variable is set to kSystemAllocatorValue and marked as the app's.
  EXPECT_TRUE(webview::prefer_system_allocator(false));
  ASSERT_NE(std::getenv(name), nullptr);
  EXPECT_STREQ(std::getenv(name), webview::kSystemAllocatorValue);
  EXPECT_TRUE(core::own_environment_variable(name));
  // Started again: the switch is there and nothing more is to be done.
  EXPECT_FALSE(webview::prefer_system_allocator(false));
  EXPECT_TRUE(core::own_environment_variable(name));

  // Restores the variable the surrounding environment held before this case.
  if (outer) ::setenv(name, saved.c_str(), 1);
  else ::unsetenv(name);
}
