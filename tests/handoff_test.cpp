// The hand-off every session, SSH step and pty thread goes through: order, back-pressure, the
// end after close(), what discard() does to waiting senders, cancellation, and the one-shot value,
// each from coroutines and from plain threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "core/handoff.h"
#include "ssh/completion.h"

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
