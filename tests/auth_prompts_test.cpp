/*
 * Tests how connection attempts and SSH authentication prompts are handled through
 * `session::AuthPrompts` and per-window `AuthPromptContext`s. The fixture builds one `AuthPrompts`
 * on a fake clock and registers it in the app state of a dispatch harness. The
 * `cancel_ssh_attempt` and `respond_ssh_auth` commands sent through the harness therefore reach
 * the same object the tests query directly. Attempts run as coroutines on the harness runtime, and
 * their results come back through futures as text. Prompts show up as recorded `ssh-auth-prompt`
 * and `ssh-auth-dismiss` shell events, which the tests count and compare.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "commands/app_state.h"
#include "core/error.h"
#include "session/auth_prompts.h"
#include "session/manager.h"
#include "storage/hosts.h"
#include "storage_test_support.h"
#include "support/dispatch_harness.h"
#include "transfer/manager.h"

using namespace std::chrono_literals;
using core::Json;
using session::AuthPromptContext;
using session::Latch;
using testing_support::DispatchHarness;

namespace {

struct Fixture {
  Fixture() {
    // The fake monotonic clock is set before `AuthPrompts` is built on it. The expiry test
    // advances it from this starting point.
    clock.mono = std::chrono::steady_clock::time_point(1000s);
    prompts = std::make_shared<session::AuthPrompts>(clock);
    // The app state carries the same `prompts` object, so commands dispatched through `h` act on
    // the cancellations and prompts that the tests inspect through `prompts`.
    h.managed().register_app_state(
        std::make_shared<commands::AppState>(storage::HostStore::open(tmp / "data"), std::make_shared<session::SessionManager>(),
                                        std::make_shared<transfer::FileManager>(transfer::compiled_in_ftps_roots()), prompts));
  }

  std::shared_ptr<AuthPromptContext> context(const std::string& window) {
    // Each context is bound to one window name. The tests show that cancellations, active ids and
    // prompt answers are kept apart per window.
    return AuthPromptContext::for_window(prompts, h.shell(), window);
  }

  // Starts an attempt whose operation runs `op`.
  std::future<std::string> start(const std::shared_ptr<AuthPromptContext>& ctx, const core::Uuid& id,
                                 std::function<asio::awaitable<std::string>()> op) {
    // With `use_future`, the attempt's return value or thrown exception comes out of the future.
    // The coroutine runs on the runtime executor while the test thread only waits.
    return asio::co_spawn(h.runtime().executor(), ctx->run_attempt<std::string>(id, std::move(op)), asio::use_future);
  }

  // The outcome of an attempt whose operation finishes at once: "ran" or the failure.
  std::string run_now(const std::shared_ptr<AuthPromptContext>& ctx, const core::Uuid& id) {
    return outcome(start(ctx, id, []() -> asio::awaitable<std::string> { co_return "ran"; }));
  }

  static std::string outcome(std::future<std::string> f) {
    // The 20-second wait turns a hung attempt into the text "(still running)" instead of blocking
    // the test. A `core::Error` gives its outermost message, and any other exception is marked as
    // unexpected.
    if (f.wait_for(20s) != std::future_status::ready) return "(still running)";
    try {
      return f.get();
    } catch (const core::Error& e) {
      return e.outermost();
    } catch (const std::exception& e) {
      return std::string("unexpected: ") + e.what();
    }
  }

  std::string call_error(const std::string& cmd, Json args, const std::string& window = "main") {
    auto r = h.call(cmd, std::move(args), window);
    // Returns "ok" on success, otherwise the reply value, which on failure holds the error string.
    return r.ok ? "ok" : r.value.get<std::string>();
  }

  // Waits for a condition another thread brings about (no timing is asserted).
  static bool eventually(const std::function<bool()>& cond) {
    // Polls 2000 times, 5 ms apart (about 10 seconds), then makes one last check so that a
    // condition met at the very end still counts.
    for (int i = 0; i < 2000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  }

  // Keeps the recorded shell events with the given name, in the order they were recorded.
  std::vector<testing_support::RecordedEvent> events_named(const std::string& name) {
    std::vector<testing_support::RecordedEvent> out;
    for (auto& e : h.shell().events())
      if (e.event == name) out.push_back(e);
    return out;
  }

  // Members are built in declaration order and destroyed in reverse. `tmp` therefore outlives the
  // harness, whose app state holds the host store opened under `tmp / "data"`.
  storage_test::TempDir tmp;
  DispatchHarness h;
  core::FakeClock clock;
  std::shared_ptr<session::AuthPrompts> prompts;
};

// Puts the low 16 bits of `n` in bytes 14 and 15, and sets the UUID version-4 and variant bits in
// bytes 6 and 8. For example, `uuid(500)` has bytes[14] = 1 and bytes[15] = 244, so every `n`
// below 65536 gives a distinct id.
core::Uuid uuid(int n) {
  core::Uuid u;
  u.bytes[15] = static_cast<std::uint8_t>(n);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  return u;
}

// An operation that shows one prompt and returns the answers joined by "|" ("cancelled" when the
// user cancelled).
std::function<asio::awaitable<std::string>()> prompting_op(std::shared_ptr<AuthPromptContext> ctx, std::size_t questions,
                                                            std::shared_ptr<std::promise<std::string>> shown = nullptr) {
  // Registering comes before emitting, so the prompt id exists before the window can see it.
  // `shown` is set only after the event is emitted. The answer has three states: no value gives
  // "closed", a null inner value gives "cancelled", and a list is joined, for example {"123456",
  // "x"} becomes "123456|x".
  return [ctx, questions, shown]() -> asio::awaitable<std::string> {
    auto registration = ctx->register_prompt(questions);
    // The fields are, in order: host, port, username, hop, total, name, instructions and
    // questions. The flattened JSON checked in the answers test follows this order.
    models::AuthPrompt prompt{"127.0.0.1", 2222, "tester", 1, 1, "", "Answer please", {}};
    for (std::size_t i = 0; i < questions; ++i) prompt.prompts.push_back({"Code " + std::to_string(i) + ":", false});
    ctx->emit(models::PromptRequest{registration.id(), prompt});
    if (shown) shown->set_value(registration.id());
    auto answer = co_await registration.answer();
    if (!answer) co_return "closed";
    if (!*answer) co_return "cancelled";
    std::string joined;
    for (const auto& a : **answer) joined += (joined.empty() ? "" : "|") + a.str();
    co_return joined;
  };
}

}  // namespace

// A cancellation sent before the attempt starts is remembered for window "main" only. An
// unparsable id is refused with its own message.
TEST(ConnectionAttempts, a_cancellation_before_the_connect_blocks_that_window_only) {
  Fixture f;
  auto id = uuid(1);
  EXPECT_EQ(f.call_error("cancel_ssh_attempt", Json{{"id", "not-a-uuid"}}), "Invalid connection attempt ID");
  EXPECT_EQ(f.call_error("cancel_ssh_attempt", Json{{"id", id.to_string()}}), "ok");
  EXPECT_EQ(f.run_now(f.context("main"), id), "Connection attempt was cancelled");
  EXPECT_EQ(f.run_now(f.context("other"), id), "ran");
  // The upper-case form names the same attempt.
  auto id2 = uuid(2);
  std::string upper = id2.to_string();
  // The cast to `unsigned char` keeps `std::toupper` defined for every byte value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(f.call_error("cancel_ssh_attempt", Json{{"id", upper}}), "ok");
  EXPECT_EQ(f.run_now(f.context("main"), id2), "Connection attempt was cancelled");
}

TEST(ConnectionAttempts, remembered_cancellations_expire_after_15_whole_seconds) {
  struct Case {
    std::chrono::milliseconds age;
    const char* outcome;
  };
  // The boundary cases show that a remembered cancellation still applies at 14999 ms and is gone
  // from exactly 15000 ms.
  const Case cases[] = {
      {0ms, "Connection attempt was cancelled"},
      {14900ms, "Connection attempt was cancelled"},
      {14999ms, "Connection attempt was cancelled"},
      {15000ms, "ran"},
      {60000ms, "ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    // Each case gets a fresh fixture, so the clock and the remembered set start empty.
    Fixture f;
    auto ctx = f.context("main");
    f.prompts->cancel_attempt("main", uuid(7));
    f.clock.advance(c.age);
    EXPECT_EQ(f.run_now(ctx, uuid(7)), c.outcome);
  }
}

// Cancelling the same id twice stores it once. The store holds 128 keys, and adding a 129th evicts
// the earliest.
TEST(ConnectionAttempts, remembers_a_key_once_and_at_most_128_keys) {
  Fixture f;
  auto ctx = f.context("main");
  f.prompts->cancel_attempt("main", uuid(0));
  f.prompts->cancel_attempt("main", uuid(0));
  EXPECT_EQ(f.prompts->remembered_cancellations(), 1u);
  for (int i = 1; i < 128; ++i) f.prompts->cancel_attempt("main", uuid(i));
  EXPECT_EQ(f.prompts->remembered_cancellations(), 128u);
  f.prompts->cancel_attempt("main", uuid(128));  // the 129th pushes out the oldest
  EXPECT_EQ(f.prompts->remembered_cancellations(), 128u);
  // `uuid(0)` was remembered first, so it is the one evicted. `uuid(1)` and the newest,
  // `uuid(128)`, still block.
  EXPECT_EQ(f.run_now(ctx, uuid(0)), "ran");
  EXPECT_EQ(f.run_now(ctx, uuid(1)), "Connection attempt was cancelled");
  EXPECT_EQ(f.run_now(ctx, uuid(128)), "Connection attempt was cancelled");
}

// While 128 attempts are held open, a 129th with a new id is refused. After release, the active
// count returns to zero.
TEST(ConnectionAttempts, at_most_128_run_and_an_id_runs_once_per_window) {
  Fixture f;
  auto ctx = f.context("main");
  Latch release;
  auto held = [release]() -> asio::awaitable<std::string> {
    co_await release.wait();
    co_return "ran";
  };
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < 128; ++i) running.push_back(f.start(ctx, uuid(i), held));
  // The attempts start on runtime threads, so the count reaches 128 only some time after the
  // `start` calls return.
  ASSERT_TRUE(Fixture::eventually([&] { return f.prompts->active_attempts() == 128; })) << f.prompts->active_attempts();
  EXPECT_EQ(f.run_now(ctx, uuid(500)), "Too many connection attempts");
  release.fire();
  for (auto& r : running) EXPECT_EQ(Fixture::outcome(std::move(r)), "ran");
  EXPECT_EQ(f.prompts->active_attempts(), 0u);

  Latch release2;
  auto held2 = [release2]() -> asio::awaitable<std::string> {
    co_await release2.wait();
    co_return "first";
  };
  auto first = f.start(ctx, uuid(9), held2);
  ASSERT_TRUE(Fixture::eventually([&] { return f.prompts->active_attempts() == 1; }));
  // An id that is still running is refused in the same window, but may run in another window at
  // the same time.
  EXPECT_EQ(f.run_now(ctx, uuid(9)), "Connection attempt is already active");
  EXPECT_EQ(f.run_now(f.context("other"), uuid(9)), "ran");
  release2.fire();
  EXPECT_EQ(Fixture::outcome(std::move(first)), "first");
  // Once the first run finishes, its id can be used again in that window.
  EXPECT_EQ(f.run_now(ctx, uuid(9)), "ran");
}

TEST(ConnectionAttempts, a_failing_connect_reports_its_own_error_and_frees_its_id) {
  Fixture f;
  auto ctx = f.context("main");
  // The unreachable `co_return` makes the lambda a coroutine. The throw then arrives through the
  // awaitable rather than at the call.
  auto failing = []() -> asio::awaitable<std::string> {
    throw core::Error("SSH hop 1/1 (127.0.0.1:1): TCP connect failed: refused");
    co_return "";
  };
  // The operation's own message comes through unchanged, and the failed attempt no longer counts
  // as active.
  EXPECT_EQ(Fixture::outcome(f.start(ctx, uuid(3), failing)), "SSH hop 1/1 (127.0.0.1:1): TCP connect failed: refused");
  EXPECT_EQ(f.prompts->active_attempts(), 0u);
  EXPECT_EQ(f.run_now(ctx, uuid(3)), "ran");
}

// A cancel that comes as the attempt starts, on the runtime's several threads: the cancel's branch
// ends at once while the race that runs it may still be starting on the thread that started the
// attempt, and the race's cancellation of its branches must not reach one that has already gone
// (AddressSanitizer reports the cancellation handler read after it was freed otherwise).
TEST(ConnectionAttempts, a_cancel_as_the_attempt_starts_ends_it_cleanly_on_the_runtime_threads) {
  // Each round uses a fresh id, and the wait cycles from 0 to 49 microseconds (round 123 waits 23
  // µs). This varies how far the timer has got when the cancellation takes effect.
  Fixture f;
  auto ctx = f.context("main");
  for (int round = 0; round < 5000; ++round) {
    core::Uuid id = uuid(1000 + round);
    // The outer lambda is not a coroutine, so `cancel_attempt` runs when the operation is called,
    // before the inner coroutine even exists.
    std::function<asio::awaitable<std::string>()> op = [prompts = f.prompts, id, round]() {
      prompts->cancel_attempt("main", id);  // the user cancels at the very start
      return [](std::chrono::microseconds wait) -> asio::awaitable<std::string> {
        asio::steady_timer pause(co_await asio::this_coro::executor, wait);
        co_await pause.async_wait(asio::use_awaitable);
        co_return "ran";
      }(std::chrono::microseconds(round % 50));
    };
    // `ASSERT_EQ` stops at the first failing round and reports which one it was.
    ASSERT_EQ(Fixture::outcome(f.start(ctx, id, op)), "Connection attempt was cancelled") << "round " << round;
  }
  EXPECT_EQ(f.prompts->active_attempts(), 0u);
}

TEST(ConnectionAttempts, cancelling_while_a_prompt_waits_ends_the_connect_and_dismisses_the_prompt) {
  Fixture f;
  auto ctx = f.context("main");
  auto shown = std::make_shared<std::promise<std::string>>();
  auto shown_id = shown->get_future();
  auto attempt = f.start(ctx, uuid(4), prompting_op(ctx, 1, shown));
  // Waiting on `shown` ensures the cancellation arrives while the prompt is pending, not before it
  // is registered.
  ASSERT_EQ(shown_id.wait_for(20s), std::future_status::ready);
  std::string prompt_id = shown_id.get();
  // Another window cannot cancel it.
  EXPECT_EQ(f.call_error("cancel_ssh_attempt", Json{{"id", uuid(4).to_string()}}, "other"), "ok");
  // The cancel from "other" was accepted as a command but left this window's prompt pending.
  EXPECT_EQ(f.prompts->pending_prompts(), 1u);
  EXPECT_EQ(f.call_error("cancel_ssh_attempt", Json{{"id", uuid(4).to_string()}}), "ok");
  EXPECT_EQ(Fixture::outcome(std::move(attempt)), "Connection attempt was cancelled");
  EXPECT_EQ(f.prompts->pending_prompts(), 0u);
  EXPECT_EQ(f.prompts->active_attempts(), 0u);
  auto prompts = f.events_named("ssh-auth-prompt");
  auto dismissals = f.events_named("ssh-auth-dismiss");
  ASSERT_EQ(prompts.size(), 1u);
  ASSERT_EQ(dismissals.size(), 1u);
  EXPECT_EQ(prompts[0].window, "main");
  EXPECT_EQ(prompts[0].payload["id"], prompt_id);
  EXPECT_EQ(dismissals[0].window, "main");
  // The dismissal payload is just the prompt id as a JSON string.
  EXPECT_EQ(dismissals[0].payload, Json(prompt_id));
  EXPECT_EQ(f.call_error("respond_ssh_auth", Json{{"id", prompt_id}, {"answers", Json::array({"x"})}}),
            "SSH prompt is no longer available");
}

// Answers with the wrong count, an over-long item, or coming from another window are refused
// without touching the prompt. A valid answer then completes it, and any later answer finds it
// gone.
TEST(AuthPrompts, answers_are_checked_then_handed_over_and_the_prompt_dismissed_once) {
  Fixture f;
  auto ctx = f.context("main");
  auto shown = std::make_shared<std::promise<std::string>>();
  auto shown_id = shown->get_future();
  auto attempt = f.start(ctx, uuid(5), prompting_op(ctx, 2, shown));
  ASSERT_EQ(shown_id.wait_for(20s), std::future_status::ready);
  std::string id = shown_id.get();
  // `max` is the longest accepted answer, 4096 bytes; `over` is one byte longer.
  std::string max(4096, 'a'), over(4097, 'b');
  struct Case {
    Json answers;
    const char* window;
    const char* error;
  };
  const Case refused[] = {
      {Json::array({"one"}), "main", "Incorrect number of SSH prompt answers"},
      {Json::array({"one", "two", "three"}), "main", "Incorrect number of SSH prompt answers"},
      {Json::array({"one", over}), "main", "SSH prompt answer is too long"},
      {Json::array({"one", "two"}), "other", "SSH prompt is no longer available"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(f.call_error("respond_ssh_auth", Json{{"id", id}, {"answers", c.answers}}, c.window), c.error)
        << c.answers.dump().substr(0, 40);
  EXPECT_EQ(f.call_error("respond_ssh_auth", Json{{"id", "no-such-prompt"}, {"answers", nullptr}}),
            "SSH prompt is no longer available");
  // No refusal dismissed the prompt.
  EXPECT_TRUE(f.events_named("ssh-auth-dismiss").empty());
  // Still answerable after every refusal; 4,096 bytes is allowed.
  EXPECT_EQ(f.call_error("respond_ssh_auth", Json{{"id", id}, {"answers", Json::array({"123456", max})}}), "ok");
  EXPECT_EQ(Fixture::outcome(std::move(attempt)), "123456|" + max);
  EXPECT_EQ(f.call_error("respond_ssh_auth", Json{{"id", id}, {"answers", Json::array({"1", "2"})}}),
            "SSH prompt is no longer available");
  auto dismissals = f.events_named("ssh-auth-dismiss");
  ASSERT_EQ(dismissals.size(), 1u);
  EXPECT_EQ(dismissals[0].payload, Json(id));
  // The prompt went out as the bridge record, flattened.
  auto prompt = f.events_named("ssh-auth-prompt").at(0).payload;
  // The id comes first, followed by the `AuthPrompt` fields at the top level rather than nested.
  EXPECT_EQ(core::dump_json(prompt),
            R"({"id":")" + id +
                R"(","host":"127.0.0.1","port":2222,"username":"tester","hop":1,"total":1,"name":"",)"
                R"("instructions":"Answer please","prompts":[{"text":"Code 0:","echo":false},{"text":"Code 1:","echo":false}]})");
}

// A null `answers` value is accepted and reaches the operation as the null inner answer. The
// prompt is then dismissed once and cannot be answered again.
TEST(AuthPrompts, a_null_answer_cancels_the_prompt) {
  Fixture f;
  auto ctx = f.context("main");
  auto shown = std::make_shared<std::promise<std::string>>();
  auto shown_id = shown->get_future();
  auto attempt = f.start(ctx, uuid(6), prompting_op(ctx, 1, shown));
  ASSERT_EQ(shown_id.wait_for(20s), std::future_status::ready);
  std::string id = shown_id.get();
  EXPECT_EQ(f.call_error("respond_ssh_auth", Json{{"id", id}, {"answers", nullptr}}), "ok");
  EXPECT_EQ(Fixture::outcome(std::move(attempt)), "cancelled");
  EXPECT_EQ(f.call_error("respond_ssh_auth", Json{{"id", id}, {"answers", nullptr}}),
            "SSH prompt is no longer available");
  EXPECT_EQ(f.events_named("ssh-auth-dismiss").size(), 1u);
}

// A prompt may hold at most 8 questions, and a window at most 16 pending prompts. A refused
// registration emits no dismissal.
TEST(AuthPrompts, limits_questions_and_pending_prompts) {
  Fixture f;
  auto ctx = f.context("main");
  auto error_of = [&](std::size_t questions) -> std::string {
    try {
      auto r = ctx->register_prompt(questions);
      return "ok";
    } catch (const core::Error& e) {
      return e.outermost();
    }
  };
  EXPECT_EQ(error_of(9), "Too many questions in SSH prompt");
  EXPECT_EQ(error_of(8), "ok");
  // The accepted 8-question registration is dropped when the `try` block ends, and that drop is
  // the single dismissal. The refused 9-question call added none.
  EXPECT_EQ(f.events_named("ssh-auth-dismiss").size(), 1u);  // the dropped registration

  // A prompt without questions takes an empty list of answers.
  auto shown = std::make_shared<std::promise<std::string>>();
  auto shown_id = shown->get_future();
  auto attempt = f.start(ctx, uuid(8), prompting_op(ctx, 0, shown));
  ASSERT_EQ(shown_id.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.call_error("respond_ssh_auth", Json{{"id", shown_id.get()}, {"answers", Json::array()}}), "ok");
  // No questions means no answers, so the joined result is the empty string.
  EXPECT_EQ(Fixture::outcome(std::move(attempt)), "");

  std::vector<session::PromptRegistration> held;
  for (int i = 0; i < 16; ++i) held.push_back(ctx->register_prompt(1));
  EXPECT_EQ(error_of(1), "Too many pending SSH prompts");
  // Destroying one held registration frees its slot, so the next registration succeeds.
  held.pop_back();
  EXPECT_EQ(error_of(1), "ok");
}

// Registering on `AuthPrompts` directly returns the id together with the answer side. Destroying
// that answer side leaves nobody waiting, so an answer fails and the prompt no longer counts as
// pending.
TEST(AuthPrompts, an_answer_for_a_prompt_nobody_waits_on_fails) {
  Fixture f;
  auto registered = f.prompts->register_prompt("main", 1);
  std::string id = registered.id;
  { auto gone = std::move(registered.answer); }
  EXPECT_EQ(f.call_error("respond_ssh_auth", Json{{"id", id}, {"answers", Json::array({"x"})}}),
            "SSH prompt is no longer available");
  EXPECT_EQ(f.prompts->pending_prompts(), 0u);
}
