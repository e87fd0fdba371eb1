#pragma once
// Binds a running SSH connect to the window that started it. Two books, each behind its own mutex
// (never held together, never across a wait or an emit):
//   - connection attempts, so the window can cancel a connect still running (even before the
//     connect has registered itself: a cancellation is remembered for 15 s);
//   - pending keyboard-interactive prompts: the question goes to the window as "ssh-auth-prompt",
//     the answer comes back through respond_ssh_auth, and "ssh-auth-dismiss" closes every prompt
//     exactly once.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/strand.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>

#include "bridge/channel.h"
#include "core/env.h"
#include "core/error.h"
#include "core/secure.h"
#include "core/uuid.h"
#include "models/sessions.h"
#include "core/handoff.h"
#include "session/sync.h"
#include "ssh/auth_prompter.h"

namespace session {

inline constexpr std::size_t kMaxPendingPrompts = 16;
inline constexpr std::size_t kMaxPromptQuestions = 8;
inline constexpr std::size_t kMaxAnswerBytes = 4096;
inline constexpr std::size_t kMaxActiveAttempts = 128;
inline constexpr std::size_t kMaxRememberedCancellations = 128;
// A remembered cancellation is forgotten once its age in whole seconds is above this.
inline constexpr std::chrono::seconds kCancellationKeptFor(14);

inline constexpr const char* kAttemptCancelled = "Connection attempt was cancelled";

// A window's attempt: the same attempt id from two windows makes two keys.
struct AttemptKey {
  std::string window;
  core::Uuid attempt;
  auto operator<=>(const AttemptKey&) const = default;
  bool operator==(const AttemptKey&) const = default;
};

// The window's answers, one per question; none when the user cancelled. Wiped when dropped.
using PromptAnswers = ssh::PromptAnswers;
using AnswerReceiver = core::OneShot<PromptAnswers>::Receiver;

struct PromptDismiss {
  std::string id;
};
using PromptEvent = std::variant<models::PromptRequest, PromptDismiss>;
// Sends one event to the context's window; throws core::Error when the shell cannot.
using PromptEmitter = std::function<void(const PromptEvent&)>;

class ConnectionAttempts {
 public:
  struct Cancelled {
    AttemptKey key;
    std::chrono::steady_clock::time_point at;
  };
  // Oldest first.
  std::deque<Cancelled> cancelled;
  // Each running attempt with the signal that cancels it.
  std::map<AttemptKey, Latch> active;

  // Drops remembered cancellations older than 15 s (whole seconds above 14), oldest first.
  void forget_expired_cancellations(std::chrono::steady_clock::time_point now);
  bool is_cancelled(const AttemptKey& key) const;
};

class AttemptRegistration;
class AuthPromptContext;

class AuthPrompts : public std::enable_shared_from_this<AuthPrompts> {
 public:
  explicit AuthPrompts(const core::Clock& clock = core::system_clock());
  AuthPrompts(const AuthPrompts&) = delete;
  AuthPrompts& operator=(const AuthPrompts&) = delete;

  struct Registered {
    std::string id;
    session::AnswerReceiver answer;
  };
  // A new pending prompt of `window` with this many questions. Fails with "Too many questions in
  // SSH prompt" or "Too many pending SSH prompts".
  Registered register_prompt(const std::string& window, std::size_t question_count);
  // Hands the answers (none: cancel) to the waiting authentication.
  void respond(const std::string& window, const std::string& prompt_id,
               std::optional<std::vector<std::string>> answers);
  // Cancels the window's attempt if it runs, and remembers the cancellation for 15 s.
  void cancel_attempt(const std::string& window, const core::Uuid& attempt_id);

  // Books an attempt (run_attempt's bookkeeping). Fails with "Connection attempt was cancelled",
  // "Too many connection attempts" or "Connection attempt is already active".
  session::AttemptRegistration begin_attempt(const std::string& window, const core::Uuid& attempt_id);
  // Removes a prompt if it is still pending (a Registration going away).
  void withdraw_prompt(const std::string& prompt_id);

  std::size_t pending_prompts() const;
  std::size_t active_attempts() const;
  std::size_t remembered_cancellations() const;

 private:
  friend class session::AttemptRegistration;
  void end_attempt(const session::AttemptKey& key, const session::Latch& cancel);

  struct PendingPrompt {
    std::string window;
    std::size_t question_count = 0;
    core::OneShot<session::PromptAnswers>::Sender answer;
  };

  const core::Clock& clock_;
  // A holder that failed with an unexpected exception leaves its book poisoned for good.
  mutable std::mutex pending_mutex_;
  bool pending_poisoned_ = false;
  std::map<std::string, PendingPrompt> pending_;
  mutable std::mutex attempts_mutex_;
  bool attempts_poisoned_ = false;
  session::ConnectionAttempts attempts_;
};

// A booked attempt. Dropping it removes the key from the running attempts (unless a cancel has
// already removed it).
class AttemptRegistration {
 public:
  AttemptRegistration(std::shared_ptr<AuthPrompts> prompts, AttemptKey key, Latch cancel)
      : prompts_(std::move(prompts)), key_(std::move(key)), cancel_(std::move(cancel)) {}
  AttemptRegistration(AttemptRegistration&& o) noexcept = default;
  AttemptRegistration& operator=(AttemptRegistration&&) = delete;
  ~AttemptRegistration() {
    if (prompts_) prompts_->end_attempt(key_, cancel_);
  }
  // Fires when the attempt is cancelled.
  const Latch& cancel_signal() const { return cancel_; }

 private:
  std::shared_ptr<AuthPrompts> prompts_;
  AttemptKey key_;
  Latch cancel_;
};

// One prompt shown through a context. Dropping it withdraws the prompt and sends its
// "ssh-auth-dismiss" (always, answered or not; a failed emit is ignored).
class PromptRegistration final : public ssh::PendingPrompt {
 public:
  PromptRegistration(std::shared_ptr<AuthPromptContext> context, std::string id, AnswerReceiver answer);
  PromptRegistration(PromptRegistration&&) noexcept = default;
  PromptRegistration& operator=(PromptRegistration&&) = delete;
  ~PromptRegistration() override;

  const std::string& id() const { return id_; }
  // The answers (none: the user cancelled), or none at all when the prompt was dropped unanswered.
  asio::awaitable<std::optional<PromptAnswers>> answer() override { return answer_.receive(); }

 private:
  std::shared_ptr<AuthPromptContext> context_;
  std::string id_;
  AnswerReceiver answer_;
};

// One connect's binding to the window that started it; the SSH transport asks its
// keyboard-interactive questions through it.
class AuthPromptContext : public ssh::AuthPrompter, public std::enable_shared_from_this<AuthPromptContext> {
 public:
  AuthPromptContext(std::string window_label, std::shared_ptr<AuthPrompts> prompts, PromptEmitter emitter);

  // Events go to the window with this label through the shell.
  static std::shared_ptr<AuthPromptContext> for_window(std::shared_ptr<AuthPrompts> prompts, bridge::Shell& shell,
                                                       const std::string& window_label);

  const std::string& window_label() const { return window_label_; }
  const std::shared_ptr<AuthPrompts>& prompts() const { return prompts_; }
  void emit(const PromptEvent& event) const { emitter_(event); }

  // Registers a prompt of this window; send its PromptRequest with emit().
  PromptRegistration register_prompt(std::size_t question_count);
  // Registers a prompt for the round's questions and sends it to the window.
  std::unique_ptr<ssh::PendingPrompt> ask(models::AuthPrompt prompt) override;

  // Runs the connect as the window's attempt `attempt_id`: refused when that attempt was cancelled
  // within 15 s, is already running, or 128 attempts run; while it runs, cancel_attempt stops it
  // (the operation is cancelled, releasing what it opened) and it fails with "Connection attempt was
  // cancelled" - also when the operation finished at the same moment, so its result must release
  // itself when dropped. The operation must honour asio cancellation; T must be default-constructible.
  template <class T>
  asio::awaitable<T> run_attempt(core::Uuid attempt_id, std::function<asio::awaitable<T>()> operation);

 private:
  std::string window_label_;
  std::shared_ptr<AuthPrompts> prompts_;
  PromptEmitter emitter_;
};

namespace detail {

// An attempt's operation raced against its cancellation; runs on a strand of its own (see
// run_attempt).
template <class T>
asio::awaitable<T> race_attempt(std::function<asio::awaitable<T>()> operation, Latch cancel) {
  auto executor = co_await asio::this_coro::executor;
  // Built outside the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, operation(), asio::experimental::deferred),
      asio::co_spawn(executor, cancel.wait(), asio::experimental::deferred));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, operation_error, result, cancel_error] = co_await std::move(both);
  (void)order;
  (void)cancel_error;
  if (cancel.fired()) throw core::Error(kAttemptCancelled);
  if (operation_error) std::rethrow_exception(operation_error);
  co_return std::move(result);
}

}  // namespace detail

template <class T>
asio::awaitable<T> AuthPromptContext::run_attempt(core::Uuid attempt_id,
                                                  std::function<asio::awaitable<T>()> operation) {
  auto self = shared_from_this();  // the caller must hold the context until the attempt starts
  AttemptRegistration registration = prompts_->begin_attempt(window_label_, attempt_id);
  // The whole race on one strand, not only its branches: on a multi-threaded runtime the group
  // still cancelling the losing branch where it was started would otherwise meet that branch
  // finishing on the strand and freeing what the cancellation reaches.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::race_attempt<T>(std::move(operation), registration.cancel_signal());
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

}  // namespace session
