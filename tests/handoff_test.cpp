// The hand-off every session, SSH step and pty thread goes through: order, back-pressure, the
// end after close(), what discard() does to waiting senders, cancellation, and the one-shot value,
// each from coroutines and from plain threads.
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "core/handoff.h"
#include "session/sync.h"
#include "ssh/completion.h"
#include "support/paused_handoff.h"

namespace {

using namespace std::chrono_literals;
using Queue = core::Handoff<std::string>;

// Runs one coroutine to its end on a fresh io_context and returns its result.
template <class T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run();
  return result.get();
}

std::vector<std::string> drain_in_coroutine(Queue& q) {
  return run([&q]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto item = co_await q.receive()) got.push_back(*item);
    co_return got;
  }());
}

std::vector<std::string> drain_in_thread(Queue& q) {
  std::vector<std::string> got;
  while (auto item = q.receive_blocking()) got.push_back(*item);
  return got;
}

struct Receiver {
  const char* name;
  std::vector<std::string> (*drain)(Queue&);
};
const Receiver kReceivers[] = {{"coroutine", drain_in_coroutine}, {"thread", drain_in_thread}};

TEST(Handoff, close_delivers_what_is_queued_in_order_then_the_end) {
  for (const auto& r : kReceivers) {
    SCOPED_TRACE(r.name);
    // Below capacity (the end is queued behind the items) and at capacity (it is not).
    for (std::size_t count : {2u, 4u}) {
      Queue q(4);
      for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(q.send_blocking(std::to_string(i)));
      EXPECT_EQ(q.size(), count);
      q.close();
      EXPECT_FALSE(q.send_blocking("late"));
      EXPECT_FALSE(q.is_finished());
      auto got = r.drain(q);
      ASSERT_EQ(got.size(), count);
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], std::to_string(i));
      EXPECT_TRUE(q.is_finished());
      EXPECT_FALSE(q.try_receive());
    }
  }
}

TEST(Handoff, a_full_queue_holds_senders_back_until_an_item_is_taken) {
  Queue q(1);
  ASSERT_TRUE(q.send_blocking("first"));
  // Nobody takes: the deadline comes first and nothing is queued behind "first".
  auto result = run([&q]() -> asio::awaitable<Queue::SendResult> {
    co_return co_await q.send_until("second", std::chrono::steady_clock::now() + 50ms);
  }());
  EXPECT_EQ(result, Queue::SendResult::TimedOut);

  // A thread waits for room; taking "first" lets it in.
  std::promise<bool> sent;
  std::thread sender([&] { sent.set_value(q.send_blocking("third")); });
  EXPECT_EQ(q.receive_blocking(), "first");
  EXPECT_TRUE(sent.get_future().get());
  sender.join();
  EXPECT_EQ(q.try_receive(), "third");
  EXPECT_FALSE(q.try_receive());
}

TEST(Handoff, discard_fails_every_waiting_sender_and_drops_what_is_queued) {
  Queue q(1);
  ASSERT_TRUE(q.send_blocking("queued"));
  std::promise<bool> thread_sent;
  std::thread sender([&] { thread_sent.set_value(q.send_blocking("from a thread")); });

  asio::io_context io;
  auto coroutine_sent = asio::co_spawn(
      io, [&q]() -> asio::awaitable<bool> { co_return co_await q.send("from a coroutine"); }, asio::use_future);
  std::thread runner([&] { io.run(); });

  // Both wait for room; the waits are not observable, so the discard may come before either
  // starts: each must fail either way.
  q.discard();
  EXPECT_FALSE(thread_sent.get_future().get());
  EXPECT_FALSE(coroutine_sent.get());
  sender.join();
  runner.join();
  EXPECT_TRUE(q.is_finished());
  EXPECT_FALSE(q.receive_blocking());
  EXPECT_EQ(run([&q]() -> asio::awaitable<Queue::SendResult> {
              co_return co_await q.send_until("late", std::chrono::steady_clock::now() + 1h);
            }()),
            Queue::SendResult::Closed);
}

TEST(Handoff, a_cancelled_receive_loses_nothing) {
  using namespace asio::experimental::awaitable_operators;
  Queue q(2);
  auto got = run([&q]() -> asio::awaitable<std::optional<std::string>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    // The timer wins: the receive is cancelled with nothing queued.
    auto first = co_await (q.receive() || timer.async_wait(asio::use_awaitable));
    if (first.index() != 1) co_return std::string("receive won with nothing queued");
    std::string item = "after";
    co_await q.send(std::move(item));
    co_return co_await q.receive();
  }());
  EXPECT_EQ(got, "after");
}

TEST(Handoff, a_blocked_thread_wakes_with_the_end_when_the_queue_closes) {
  Queue q(2);
  std::promise<std::optional<std::string>> got;
  std::thread receiver([&] { got.set_value(q.receive_blocking()); });
  q.close();
  EXPECT_FALSE(got.get_future().get());
  receiver.join();
}

TEST(Handoff, waiting_senders_get_in_in_the_order_they_came) {
  Queue q(1);
  ASSERT_TRUE(q.send_blocking("0"));
  asio::io_context io;
  for (int i = 1; i <= 3; ++i) {
    asio::co_spawn(
        io,
        [&q, i]() -> asio::awaitable<void> {
          auto item = std::to_string(i);
          EXPECT_TRUE(co_await q.send(std::move(item)));
        },
        asio::detached);
  }
  io.poll();  // each of the three runs until it waits for room, in the order spawned
  EXPECT_EQ(q.size(), 1u);
  // Nothing else runs the context: the three waits alone must keep it going.
  std::thread runner([&] { io.run(); });
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(q.receive_blocking(), std::to_string(i));
  runner.join();
  EXPECT_FALSE(q.try_receive());
}

TEST(Handoff, a_cancelled_send_leaves_nothing_behind) {
  using namespace asio::experimental::awaitable_operators;
  Queue q(1);
  ASSERT_TRUE(q.send_blocking("queued"));
  auto index = run([&q]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    std::string item = "cancelled";
    auto first = co_await (q.send(std::move(item)) || timer.async_wait(asio::use_awaitable));
    co_return first.index();
  }());
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(q.try_receive(), "queued");
  EXPECT_FALSE(q.try_receive());
  // The queue still takes items up to its capacity.
  EXPECT_TRUE(q.send_blocking("next"));
  EXPECT_EQ(q.size(), 1u);
}

// The races between a wake and what else can end a wait: each round lets them meet at a slightly
// different moment, and the outcome must still account for every item exactly once.
// Completes after `turns` trips through its executor's queue. As the rival of a wait it ends that
// wait at a point among the wakes queued meanwhile, and never puts the thread to sleep: a timer
// of a few microseconds would, and on a loaded machine every such sleep costs a scheduling delay
// many times longer than the timer.
asio::awaitable<void> after_turns(unsigned turns) {
  for (; turns > 0; --turns) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Busy for `length`, without giving the core away (a yield on a loaded core can be
// milliseconds before the thread runs again).
void pause_busy(std::chrono::nanoseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(Handoff, a_receive_cancelled_as_its_item_arrives_leaves_the_item_for_the_next) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kItems = 3000;
  Queue q(1);
  std::thread sender([&] {
    std::minstd_rand rng(1);
    for (int i = 0; i < kItems; ++i) {
      if (!q.send_blocking(std::to_string(i))) {
        ADD_FAILURE() << "item " << i << " refused";
        break;
      }
      pause_busy(std::chrono::nanoseconds(rng() % 20000));
    }
    q.close();
  });
  int cancelled = 0;
  auto got = run([&q, &cancelled]() -> asio::awaitable<std::vector<std::string>> {
    std::minstd_rand rng(2);
    std::vector<std::string> got;
    for (;;) {
      auto first = co_await (q.receive() || after_turns(rng() % 8));
      if (first.index() == 1) {
        ++cancelled;
        continue;
      }
      auto item = std::get<0>(std::move(first));
      if (!item) break;
      got.push_back(std::move(*item));
    }
    co_return got;
  }());
  sender.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems)) << cancelled << " receives cancelled";
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST(Handoff, a_send_meeting_its_deadline_as_room_comes_is_either_in_or_reported_out) {
  constexpr int kItems = 3000;
  Queue q(1);
  std::promise<std::vector<std::string>> received;
  std::thread receiver([&] {
    std::minstd_rand rng(3);
    std::vector<std::string> got;
    while (auto item = q.receive_blocking()) {
      got.push_back(std::move(*item));
      for (int spin = rng() % 64; spin > 0; --spin) std::this_thread::yield();
    }
    received.set_value(std::move(got));
  });
  auto sent = run([&q]() -> asio::awaitable<std::vector<std::string>> {
    std::minstd_rand rng(4);
    std::vector<std::string> sent;
    for (int i = 0; i < kItems; ++i) {
      auto item = std::to_string(i);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 40);
      if (co_await q.send_until(std::move(item), deadline) == Queue::SendResult::Sent) sent.push_back(std::to_string(i));
    }
    q.close();
    co_return sent;
  }());
  EXPECT_EQ(received.get_future().get(), sent);
  receiver.join();
}

TEST(Handoff, senders_of_every_kind_lose_and_repeat_nothing) {
  constexpr int kPerSender = 2000;
  Queue q(3);
  // Two plain threads; two coroutines on a context of two threads, one waiting with a far deadline
  // (its timer is cancelled by every wake) and one without.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(q.send_blocking("t" + std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  asio::io_context io;
  for (int c = 0; c < 2; ++c) {
    asio::co_spawn(
        asio::make_strand(io),
        [&q, c]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerSender; ++i) {
            auto item = "c" + std::to_string(c) + ":" + std::to_string(i);
            if (c == 0) {
              EXPECT_EQ(co_await q.send_until(std::move(item), std::chrono::steady_clock::now() + 1h),
                        Queue::SendResult::Sent);
            } else {
              EXPECT_TRUE(co_await q.send(std::move(item)));
            }
          }
        },
        asio::detached);
  }
  std::thread runner_a([&] { io.run(); });
  std::thread runner_b([&] { io.run(); });

  // Each sender's items arrive in its own order, none twice, none missing.
  std::map<std::string, int> next;
  for (int n = 0; n < 4 * kPerSender; ++n) {
    auto item = q.receive_blocking();
    ASSERT_TRUE(item);
    auto colon = item->find(':');
    EXPECT_EQ(std::stoi(item->substr(colon + 1)), next[item->substr(0, colon)]++) << *item;
  }
  for (auto& t : threads) t.join();
  runner_a.join();
  runner_b.join();
  EXPECT_FALSE(q.try_receive());
  EXPECT_EQ(next.size(), 4u);
}

TEST(Handoff, close_fails_the_senders_still_waiting_and_wakes_a_waiting_coroutine) {
  Queue q(1);
  ASSERT_TRUE(q.send_blocking("kept"));
  std::promise<bool> late;
  std::thread sender([&] { late.set_value(q.send_blocking("never")); });
  // A coroutine receive on another queue that only close() ends.
  Queue empty(1);
  asio::io_context io;
  auto ended = asio::co_spawn(
      io, [&empty]() -> asio::awaitable<bool> { co_return !(co_await empty.receive()).has_value(); },
      asio::use_future);
  std::thread runner([&] { io.run(); });
  q.close();
  empty.close();
  EXPECT_FALSE(late.get_future().get());
  EXPECT_TRUE(ended.get());
  sender.join();
  runner.join();
  EXPECT_EQ(q.receive_blocking(), "kept");
  EXPECT_FALSE(q.receive_blocking());
}

TEST(OneShot, each_side_learns_whether_the_other_went_away) {
  {
    auto [sender, receiver] = core::OneShot<int>::make();
    EXPECT_FALSE(receiver.ready());
    EXPECT_TRUE(sender.send(7));
    EXPECT_FALSE(sender.send(8));  // once only
    EXPECT_TRUE(receiver.ready());
    EXPECT_EQ(run(receiver.receive()), 7);
  }
  {
    auto [sender, receiver] = core::OneShot<int>::make();
    std::thread gone([s = std::move(sender)]() mutable { auto dropped = std::move(s); });
    EXPECT_EQ(receiver.receive_blocking(), std::nullopt);
    gone.join();
  }
  {
    auto [sender, receiver] = core::OneShot<int>::make();
    { auto dropped = std::move(receiver); }
    EXPECT_FALSE(sender.send(9));
  }
  {
    // A receive given up before the value comes leaves it for the next.
    using namespace asio::experimental::awaitable_operators;
    auto [sender, receiver] = core::OneShot<int>::make();
    auto index = run([&waiting = receiver]() -> asio::awaitable<std::size_t> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
      co_return (co_await (waiting.receive() || timer.async_wait(asio::use_awaitable))).index();
    }());
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(sender.send(10));
    EXPECT_EQ(receiver.receive_blocking(), 10);
    EXPECT_EQ(receiver.receive_blocking(), std::nullopt);
  }
}

TEST(Completion, work_that_drops_it_unfinished_ends_the_wait_instead_of_hanging) {
  std::thread worker;
  {
    asio::io_context io;
    auto outcome = asio::co_spawn(
        io,
        [&worker]() -> asio::awaitable<std::string> {
          std::function<void(ssh::detail::CompletionPtr<int>)> start = [&worker](ssh::detail::CompletionPtr<int> done) {
            worker = std::thread([done = std::move(done)]() mutable { done.reset(); });
          };
          try {
            co_await ssh::detail::await_completion<int>(std::move(start));
            co_return "completed";
          } catch (const std::system_error& e) {
            co_return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
          }
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(outcome.get(), "aborted");
    // The worker may still be inside the post that woke us: it must be done before the
    // io_context goes.
    worker.join();
  }
}

TEST(Completion, the_first_result_wins_and_a_cancelled_wait_runs_the_cancel_hook) {
  EXPECT_EQ(run([]() -> asio::awaitable<int> {
              std::function<void(ssh::detail::CompletionPtr<int>)> start = [](ssh::detail::CompletionPtr<int> done) {
                EXPECT_TRUE(done->succeed(1));
                EXPECT_FALSE(done->succeed(2));
                EXPECT_TRUE(done->done());
              };
              co_return co_await ssh::detail::await_completion<int>(std::move(start));
            }()),
            1);

  using namespace asio::experimental::awaitable_operators;
  auto hook_ran = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<ssh::detail::CompletionPtr<int>>();
  auto outcome = run([hook_ran, held]() -> asio::awaitable<std::size_t> {
    std::function<void(ssh::detail::CompletionPtr<int>)> start = [held](ssh::detail::CompletionPtr<int> done) {
      *held = std::move(done);  // never completed by the work
    };
    std::function<void(const ssh::detail::CompletionPtr<int>&)> cancel = [hook_ran](const ssh::detail::CompletionPtr<int>& done) {
      *hook_ran = true;
      done->fail(ssh::detail::operation_aborted());
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    auto waiting = ssh::detail::await_completion<int>(std::move(start), std::move(cancel));
    auto first = co_await (std::move(waiting) || timer.async_wait(asio::use_awaitable));
    co_return first.index();
  }());
  EXPECT_EQ(outcome, 1u);
  EXPECT_TRUE(*hook_ran);
  ASSERT_TRUE(*held);
  EXPECT_TRUE((*held)->cancel_requested());
  EXPECT_FALSE((*held)->succeed(3));  // too late: the waiter has gone
}

}  // namespace

namespace {

// The work finishes the completion on another thread while `start` is still running: the waiting
// coroutine resumes on a second thread of its context and goes away before `start` returns. What
// `start` captured must outlive that (ASan reports the use otherwise).
TEST(Completion, start_may_use_what_it_captured_after_the_work_resumed_the_waiter) {
  for (int round = 0; round < 20; ++round) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    auto finished = std::make_shared<std::promise<void>>();
    auto finished_seen = finished->get_future().share();
    std::thread worker;
    int seen = 0;
    // Named: the coroutine reads its captures through the closure, which must outlive it.
    auto body = [&]() -> asio::awaitable<int> {
      auto probe = std::make_shared<int>(round);
      std::function<void(ssh::detail::CompletionPtr<int>)> start = [probe, &worker, &seen, finished_seen](
                                                                      ssh::detail::CompletionPtr<int> done) {
        worker = std::thread([done = std::move(done), value = *probe] { done->succeed(value); });
        // Stay inside start until the waiter has resumed and ended elsewhere, then read a capture.
        finished_seen.wait_for(2s);
        std::this_thread::sleep_for(2ms);
        seen = *probe;
      };
      int value = co_await ssh::detail::await_completion<int>(std::move(start));
      co_return value;
    };
    asio::co_spawn(io, body(), [finished](std::exception_ptr, int) { finished->set_value(); });
    std::thread second([&io] { io.run(); });
    std::thread first([&io] { io.run(); });
    finished_seen.wait();
    guard.reset();
    first.join();
    second.join();
    worker.join();
    EXPECT_EQ(seen, round);
  }
}

}  // namespace


namespace {

// A waiter may drop the latch the moment its wait returns, on whichever thread of its context it
// resumed, even while the thread that woke it is still on its way out: that thread must not
// touch the latch after the hand-off. Here the waker is held right after it and the waiter looks at
// the latch (which takes its lock) and drops the last reference.
TEST(Latch, a_woken_waiter_may_use_and_drop_the_latch_while_its_waker_is_still_on_its_way_out) {
  struct Case {
    const char* name;
    bool with_deadline;
    bool fired_from_another_thread;
  };
  const Case cases[] = {
      {"fired before the wait", false, false},
      {"fired before a wait with a deadline", true, false},
      {"fired from another thread around the wait", false, true},
      {"fired from another thread around a wait with a deadline", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    auto pause = std::make_shared<testing_support::HandOffPause>();
    std::promise<bool> outcome;
    auto seen = outcome.get_future();
    std::thread firer;
    auto body = [](std::shared_ptr<testing_support::HandOffPause> pause, session::Latch given, bool with_deadline,
                   bool fire_elsewhere, std::thread& firer) -> asio::awaitable<bool> {
      std::optional<session::Latch> latch(std::move(given));
      pause->arm();
      if (fire_elsewhere) firer = std::thread([other = *latch] { other.fire(); });
      else latch->fire();
      if (with_deadline) co_await latch->wait_until(std::chrono::steady_clock::now() + 1h);
      else co_await latch->wait();
      bool fired = latch->fired();
      latch.reset();  // the last reference, unless the firing thread still holds its copy
      co_return fired;
    };
    asio::co_spawn(testing_support::pausing_executor(io, pause),
                   body(pause, session::Latch(), c.with_deadline, c.fired_from_another_thread, firer),
                   [&outcome](std::exception_ptr error, bool fired) {
                     if (error) outcome.set_exception(error);
                     else outcome.set_value(fired);
                   });
    std::thread first([&io] { io.run(); });
    std::thread second([&io] { io.run(); });
    EXPECT_TRUE(seen.get());
    guard.reset();
    first.join();
    second.join();
    if (firer.joinable()) firer.join();
    EXPECT_EQ(pause->held.load(), 1);
    EXPECT_EQ(pause->stuck.load(), 0);
  }
}

}  // namespace
