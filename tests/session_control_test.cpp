// A session's control queue with a writer that takes messages straight from their senders while it
// is idle: which messages go straight through, which are queued, and that the writer sees every
// message once, in the order sent, whatever mix of the two ways they took. The writer here is a
// coroutine on an io_context, as a session's is; the transport is a list that can refuse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "session/control_queue.h"

namespace {

using session::ControlSender;
using session::SessionControl;
using TrySend = ControlSender::TrySend;

std::string text_of(const SessionControl& m) {
  if (auto* w = std::get_if<session::Write>(&m)) return std::string(w->bytes.begin(), w->bytes.end());
  const auto& r = std::get<session::Resize>(m);
  return "resize " + std::to_string(r.cols) + "x" + std::to_string(r.rows);
}

SessionControl write(const std::string& text) { return session::Write{std::vector<std::uint8_t>(text.begin(), text.end())}; }

// A writer over the receiving end: messages taken straight go to `direct`, queued ones to
// `queued`, both into `seen` in the order the transport got them.
struct Writer {
  Writer() {
    auto [s, r] = session::make_control_queue();
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
    receiver->set_direct([this](SessionControl& m) {
      if (refuse) return false;
      seen.push_back(text_of(m));
      ++direct;
      return true;
    });
  }

  // Runs the writer until it waits for a message with none queued.
  void start() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto m = co_await receiver->receive();
            if (!m) co_return;
            seen.push_back(text_of(*m));
            ++queued;
            ++total;
          }
        },
        asio::detached);
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
  // The writer ends as a session's does: its queue closes and it sees the end.
  ~Writer() {
    if (receiver) receiver->close();
    settle();
  }

  asio::io_context io;
  std::optional<ControlSender> sender;
  std::optional<session::ControlReceiver> receiver;
  std::vector<std::string> seen;
  int direct = 0;
  int queued = 0;
  std::atomic<std::size_t> total{0};  // messages the transport got, either way
  bool refuse = false;
};

TEST(ControlLane, an_idle_writer_takes_messages_straight_and_a_refusal_queues_every_later_one_behind_it) {
  Writer w;
  w.start();
  // Idle: straight through, resizes too.
  auto a = write("a");
  EXPECT_EQ(w.sender->try_send(a), TrySend::Sent);
  SessionControl resize = session::Resize{80, 24};
  EXPECT_EQ(w.sender->try_send(resize), TrySend::Sent);
  EXPECT_EQ(w.direct, 2);
  // The transport has no room for b: it is queued, and c after it although the transport would
  // take c, until the writer has had b and c from the queue.
  w.refuse = true;
  auto b = write("b");
  EXPECT_EQ(w.sender->try_send(b), TrySend::Sent);
  w.refuse = false;
  auto c = write("c");
  EXPECT_EQ(w.sender->try_send(c), TrySend::Sent);
  EXPECT_EQ(w.direct, 2);
  w.settle();
  EXPECT_EQ(w.queued, 2);
  // Idle again with nothing queued: straight through.
  auto d = write("d");
  EXPECT_EQ(w.sender->try_send(d), TrySend::Sent);
  EXPECT_EQ(w.direct, 3);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"a", "resize 80x24", "b", "c", "d"}));
}

TEST(ControlLane, nothing_goes_straight_before_the_writer_waits_or_after_it_stopped_taking) {
  Writer w;
  // The writer has not started: queued.
  auto a = write("a");
  EXPECT_EQ(w.sender->try_send(a), TrySend::Sent);
  EXPECT_EQ(w.direct, 0);
  w.start();
  EXPECT_EQ(w.seen, std::vector<std::string>{"a"});
  // Taking stopped (the writer ends): queued, and once the queue is closed, refused.
  w.receiver->set_direct(nullptr);
  auto b = write("b");
  EXPECT_EQ(w.sender->try_send(b), TrySend::Sent);
  EXPECT_EQ(w.direct, 0);
  w.settle();
  EXPECT_EQ(w.seen, (std::vector<std::string>{"a", "b"}));
  w.receiver->close();
  auto c = write("c");
  EXPECT_EQ(w.sender->try_send(c), TrySend::Closed);
  EXPECT_EQ(w.direct, 0);
}

TEST(ControlLane, a_full_queue_leaves_the_message_for_a_waiting_send_that_keeps_its_place) {
  Writer w;
  w.refuse = true;
  // The writer is not running: the queue fills up.
  for (std::size_t i = 0; i < session::kControlQueueCapacity; ++i) {
    auto m = write("q" + std::to_string(i));
    ASSERT_EQ(w.sender->try_send(m), TrySend::Sent);
  }
  auto late = write("late");
  EXPECT_EQ(w.sender->try_send(late), TrySend::Full);
  EXPECT_EQ(text_of(late), "late");  // left as it was, for the waiting send
  // The waiting send keeps the writer from going idle until its message is in: a message sent
  // after it, with the transport willing, still comes after it.
  bool late_sent = false;
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> {
        late_sent = co_await w.sender->send(std::move(late));
      },
      asio::detached);
  w.settle();
  w.refuse = false;
  w.start();
  EXPECT_TRUE(late_sent);
  auto after = write("after");
  EXPECT_EQ(w.sender->try_send(after), TrySend::Sent);
  w.settle();
  ASSERT_EQ(w.seen.size(), session::kControlQueueCapacity + 2);
  EXPECT_EQ(w.seen[session::kControlQueueCapacity - 1], "q" + std::to_string(session::kControlQueueCapacity - 1));
  EXPECT_EQ(w.seen[session::kControlQueueCapacity], "late");
  EXPECT_EQ(w.seen.back(), "after");
}

TEST(ControlLane, senders_on_many_threads_lose_nothing_and_keep_each_threads_order) {
  Writer w;
  std::atomic<int> flips{0};
  // The transport refuses now and then, so messages take both ways.
  w.receiver->set_direct([&](SessionControl& m) {
    if (++flips % 5 == 0) return false;
    w.seen.push_back(text_of(m));
    ++w.total;
    return true;
  });
  std::thread writer([&] {
    w.start();
    while (w.total < 4 * 500) w.io.run_for(std::chrono::milliseconds(1));
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      asio::io_context own;
      asio::co_spawn(
          own,
          [&, t]() -> asio::awaitable<void> {
            for (int i = 0; i < 500; ++i) {
              auto m = write(std::to_string(t) + ":" + std::to_string(i));
              co_await w.sender->send(std::move(m));
            }
          },
          asio::detached);
      own.run();
    });
  }
  for (auto& s : senders) s.join();
  writer.join();
  ASSERT_EQ(w.seen.size(), 4u * 500);
  std::vector<int> next(4, 0);
  for (const auto& s : w.seen) {
    int t = s[0] - '0';
    EXPECT_EQ(s, std::to_string(t) + ":" + std::to_string(next[t])) << "out of order";
    ++next[t];
  }
}

}  // namespace
