/*
 * Tests how SessionOutput turns bytes pushed from a session into "data" messages and "status"
 * messages on a bridge channel, timed by a fake monotonic clock. The table test moves the clock to
 * each step's time, applies a push, send_now, flush or status, then checks both the channel's
 * contents and flush_deadline. The rows pin the rules: a chunk of at most 2,048 bytes goes out at
 * once only when nothing is held and 4 ms have passed since the last send. Otherwise it is held
 * until a flush, a deadline 4 ms after holding began, or 65,536 held bytes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "session/output.h"

using namespace std::chrono_literals;
using core::Json;
using session::SessionOutput;

namespace {

// Records what reaches the channel; can play a page that stopped listening.
class RecordingSink final : public bridge::ChannelSink {
 public:
  // Returning false plays a page that stopped listening; the last test shows such a message is
  // dropped, not kept for a later send.
  bool send(Json message) override {
    if (refuse) return false;
    messages.push_back(std::move(message));
    return true;
  }
  std::vector<Json> messages;
  bool refuse = false;
};

// "data:<n>" or "status:<state>" per message, in order.
std::string summary(const std::vector<Json>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += " ";
    // Any message whose type is not "data" is read as a status, so a new message type would throw
    // here on a missing "state".
    if (m["type"] == "data")
      out += "data:" + std::to_string(m["bytes"].size());
    else
      out += "status:" + m["state"].get<std::string>();
  }
  return out;
}

// Every data byte sent, in order.
std::vector<std::uint8_t> data_bytes(const std::vector<Json>& messages) {
  // Concatenates the bytes of every data message so the end of each case can compare them with
  // everything accepted, catching loss, duplication or reordering across message boundaries.
  std::vector<std::uint8_t> out;
  for (const auto& m : messages)
    if (m["type"] == "data")
      for (const auto& b : m["bytes"]) out.push_back(b.get<std::uint8_t>());
  return out;
}

// SendNow: the part of push that sends at once (from the SSH connection's thread); what it
// refuses is not held and never reaches the channel.
enum class Op { Push, SendNow, Flush, Status };

struct Step {
  // Offset from the clock's start in the case, not from the previous step, so rows state absolute
  // times such as 4999us.
  std::chrono::microseconds at;  // since the writer was made
  Op op;
  std::size_t size = 0;  // bytes pushed
  // Summary of every message so far, not just this step's, e.g. "data:10 data:10" after the second
  // send.
  const char* sent;      // the channel after this step
  // Offset of flush_deadline from the start, or kNone when nothing is held.
  std::optional<std::chrono::microseconds> deadline;  // flush deadline after this step
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr auto kNone = std::nullopt;

}  // namespace

TEST(SessionOutput, coalesces_by_size_quiet_time_and_deadline) {
  const Case cases[] = {
      {"first small chunk goes out at once", {{0us, Op::Push, 2048, "data:2048", kNone}}},
      {"two chunks 1 ms apart: the second waits for its deadline",
       {{0us, Op::Push, 10, "data:10", kNone},
        {1000us, Op::Push, 10, "data:10", 5000us},
        // The session task's deadline branch.
        {5000us, Op::Flush, 0, "data:10 data:10", kNone}}},
      {"a chunk of 2049 bytes is held even after a long quiet",
       {{10000000us, Op::Push, 2049, "", 10004000us}, {10004000us, Op::Flush, 0, "data:2049", kNone}}},
      {"a small chunk behind held bytes is appended, not sent ahead",
       {{0us, Op::Push, 3000, "", 4000us},
        {10000us, Op::Push, 5, "", 4000us},
        {10000us, Op::Flush, 0, "data:3005", kNone}}},
      {"later chunks do not move the deadline",
       {{0us, Op::Push, 10, "data:10", kNone},
        {1000us, Op::Push, 10, "data:10", 5000us},
        {3000us, Op::Push, 10, "data:10", 5000us},
        {4999us, Op::Push, 3000, "data:10", 5000us}}},
      {"exactly 65,536 held bytes go out at once",
       {{0us, Op::Push, 3000, "", 4000us}, {1000us, Op::Push, 62536, "data:65536", kNone}}},
      {"65,535 held bytes wait for the deadline",
       {{0us, Op::Push, 3000, "", 4000us},
        {1000us, Op::Push, 62535, "", 4000us},
        {4000us, Op::Flush, 0, "data:65535", kNone}}},
      {"a burst larger than the limit is sent whole in one message",
       {{0us, Op::Push, 100000, "data:100000", kNone}}},
      {"flush with nothing held sends nothing", {{0us, Op::Flush, 0, "", kNone}}},
      {"quiet time is 4 ms or more since the last send",
       {{0us, Op::Push, 10, "data:10", kNone},
        {3999us, Op::Push, 10, "data:10", 7999us},
        {8000us, Op::Flush, 0, "data:10 data:10", kNone},
        {12000us, Op::Push, 10, "data:10 data:10 data:10", kNone}}},
      {"the flush restarts the quiet time",
       {{0us, Op::Push, 10, "data:10", kNone},
        {1000us, Op::Push, 10, "data:10", 5000us},
        {5000us, Op::Flush, 0, "data:10 data:10", kNone},
        {8000us, Op::Push, 10, "data:10 data:10", 12000us}}},
      {"send_now sends what push would send at once", {{0us, Op::SendNow, 2048, "data:2048", kNone}}},
      {"send_now refuses, and holds nothing, within the quiet time",
       {{0us, Op::Push, 10, "data:10", kNone}, {1000us, Op::SendNow, 10, "data:10", kNone}}},
      {"send_now never goes ahead of held bytes",
       {{0us, Op::Push, 3000, "", 4000us},
        {10000us, Op::SendNow, 5, "", 4000us},
        {10000us, Op::Flush, 0, "data:3000", kNone}}},
      {"send_now refuses more than 2,048 bytes", {{10000000us, Op::SendNow, 2049, "", kNone}}},
      {"send_now restarts the quiet time",
       {{0us, Op::SendNow, 10, "data:10", kNone}, {1000us, Op::Push, 10, "data:10", 5000us}}},
      {"a status goes ahead of held bytes",
       {{0us, Op::Push, 3000, "", 4000us},
        {1000us, Op::Status, 0, "status:closed", 4000us},
        {1000us, Op::Flush, 0, "status:closed data:3000", kNone}}},
  };
  // Each case gets a fresh clock, sink and output, so the quiet time and held bytes never carry
  // over between rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    // Starting 1000 s past the clock's epoch lets the first chunk count as arriving after a quiet
    // time; the test below shows the first chunk held when the clock is at its epoch.
    clock.mono = std::chrono::steady_clock::time_point(1000s);
    const auto start = clock.mono;
    auto sink = std::make_shared<RecordingSink>();
    SessionOutput output(bridge::Channel(sink), clock);
    std::vector<std::uint8_t> pushed;
    for (const auto& step : c.steps) {
      clock.mono = start + step.at;
      switch (step.op) {
        case Op::Push: {
          std::vector<std::uint8_t> chunk(step.size);
          // Byte values depend on how much was pushed before and on the position in the chunk, so
          // two chunks of equal size differ and a swap shows up in data_bytes; e.g. the first
          // chunk's byte i is 3 + i mod 256.
          for (auto& b : chunk) b = static_cast<std::uint8_t>(pushed.size() * 7 + 3 + (&b - chunk.data()));
          pushed.insert(pushed.end(), chunk.begin(), chunk.end());
          output.push(chunk);
          break;
        }
        case Op::SendNow: {
          std::vector<std::uint8_t> chunk(step.size);
          // A different pattern from push; the bytes join `pushed` only when send_now accepts
          // them, because a refused chunk is neither held nor sent and must not be expected later.
          for (auto& b : chunk) b = static_cast<std::uint8_t>(pushed.size() * 5 + 1 + (&b - chunk.data()));
          if (output.send_now(chunk)) pushed.insert(pushed.end(), chunk.begin(), chunk.end());
          break;
        }
        case Op::Flush:
          output.flush();
          break;
        case Op::Status:
          output.status("closed", "Shell exited");
          break;
      }
      EXPECT_EQ(summary(sink->messages), step.sent) << "after the step at " << step.at.count() << " us";
      std::optional<std::chrono::microseconds> deadline;
      // The deadline is an absolute clock time; subtracting the start gives the table's offset,
      // e.g. holding from 1000us yields 5000us.
      if (auto d = output.flush_deadline()) deadline = std::chrono::duration_cast<std::chrono::microseconds>(*d - start);
      EXPECT_EQ(deadline, step.deadline) << "after the step at " << step.at.count() << " us";
    }
    // Nothing lost, nothing reordered.
    output.flush();
    // The final flush releases anything still held, so every accepted byte must appear in order
    // across all data messages.
    EXPECT_EQ(data_bytes(sink->messages), pushed);
  }
}

TEST(SessionOutput, holds_the_first_chunk_when_the_clock_cannot_go_back_a_second) {
  core::FakeClock clock;  // at the clock's epoch
  auto sink = std::make_shared<RecordingSink>();
  SessionOutput output(bridge::Channel(sink), clock);
  std::vector<std::uint8_t> chunk{1, 2, 3};
  output.push(chunk);
  EXPECT_TRUE(sink->messages.empty());
  // 4 ms of quiet would let a fresh chunk through, but the three held bytes make this one append
  // behind them.
  clock.advance(4ms);
  output.push(chunk);  // appended behind the held bytes
  output.flush();
  // Both chunks leave in a single message of 3 + 3 bytes.
  EXPECT_EQ(summary(sink->messages), "data:6");
}

TEST(SessionOutput, writes_the_bridge_records) {
  core::FakeClock clock;
  clock.mono = std::chrono::steady_clock::time_point(50s);
  auto sink = std::make_shared<RecordingSink>();
  SessionOutput output(bridge::Channel(sink), clock);
  output.push(std::vector<std::uint8_t>{27, 91, 65});
  output.status("connected", "/bin/sh");
  output.status("error", std::nullopt, true);
  ASSERT_EQ(sink->messages.size(), 3u);
  // Data bytes are written as an array of numbers, here ESC, '[' and 'A'.
  EXPECT_EQ(core::dump_json(sink->messages[0]), R"({"type":"data","bytes":[27,91,65]})");
  EXPECT_EQ(core::dump_json(sink->messages[1]), R"({"type":"status","state":"connected","message":"/bin/sh"})");
  // A missing message is written as null, and the "retryable" key appears when the third argument
  // is true.
  EXPECT_EQ(core::dump_json(sink->messages[2]), R"({"type":"status","state":"error","message":null,"retryable":true})");
}

TEST(SessionOutput, carries_on_when_the_page_stops_listening) {
  core::FakeClock clock;
  clock.mono = std::chrono::steady_clock::time_point(50s);
  auto sink = std::make_shared<RecordingSink>();
  SessionOutput output(bridge::Channel(sink), clock);
  sink->refuse = true;
  // Nothing was sent before, so this chunk goes out at once; the refusing sink drops it.
  output.push(std::vector<std::uint8_t>(10, 1));  // sent and dropped
  clock.advance(1ms);
  // Only 1 ms after the last send, so this chunk is held, and the deadline below proves it.
  output.push(std::vector<std::uint8_t>(10, 2));  // held
  EXPECT_TRUE(output.flush_deadline());
  // The status is sent ahead of the held bytes while the sink still refuses, so it is lost as
  // well.
  output.status("closed", "Shell exited");
  sink->refuse = false;
  output.flush();
  // Only the held second chunk reaches the page once it listens again; the dropped bytes are not
  // resent.
  EXPECT_EQ(summary(sink->messages), "data:10");
  EXPECT_EQ(data_bytes(sink->messages), std::vector<std::uint8_t>(10, 2));
}
