/*
 * Keeps two mutex-guarded books for SSH connects. One holds pending keyboard-interactive prompts,
 * each with the one-shot sender its authentication waits on; the other holds running and recently
 * cancelled connection attempts, each running one with the latch that cancels it.
 * AuthPromptContext ties one window's label and emitter to these books. Locked work goes through
 * with_book, which leaves a book permanently refused after an unexpected exception.
 */
#include "session/auth_prompts.h"

#include <algorithm>

namespace session {


namespace {

constexpr const char* kStateUnavailable = "SSH prompt state unavailable";
constexpr const char* kPromptGone = "SSH prompt is no longer available";

// Runs f under the lock of a book. A poisoned book refuses; an unexpected exception (a bug, not an
// Error) poisons it.
template <class F>
auto with_book(std::mutex& mutex, bool& poisoned, F&& f) {
  std::lock_guard lock(mutex);
  if (poisoned) throw core::Error(kStateUnavailable);
  try {
    return f();
  } catch (const core::Error&) {
    throw;
  } catch (...) {
    poisoned = true;
    throw;
  }
}

void wipe_all(std::optional<std::vector<std::string>>& answers) {
  if (!answers) return;
  for (auto& a : *answers) core::wipe(a);
}

}  // namespace

// The deque is oldest first, so the scan stops at the first young entry. Age is truncated to whole
// seconds, so an entry 14.9 s old is kept and one 15 s old is dropped.
void ConnectionAttempts::forget_expired_cancellations(std::chrono::steady_clock::time_point now) {
  while (!cancelled.empty()) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - cancelled.front().at);
    if (age <= kCancellationKeptFor) break;
    cancelled.pop_front();
  }
}

bool ConnectionAttempts::is_cancelled(const AttemptKey& key) const {
  return std::any_of(cancelled.begin(), cancelled.end(), [&](const Cancelled& c) { return c.key == key; });
}

AuthPrompts::AuthPrompts(const core::Clock& clock) : clock_(clock) {}

// The question count is checked before the lock is taken. The book keeps the sender, and the
// caller gets the receiver under a fresh id.
AuthPrompts::Registered AuthPrompts::register_prompt(const std::string& window, std::size_t question_count) {
  if (question_count > session::kMaxPromptQuestions) throw core::Error("Too many questions in SSH prompt");
  return with_book(pending_mutex_, pending_poisoned_, [&] {
    if (pending_.size() >= session::kMaxPendingPrompts) throw core::Error("Too many pending SSH prompts");
    auto [sender, receiver] = core::OneShot<session::PromptAnswers>::make();
    std::string id = core::new_id();
    pending_.emplace(id, PendingPrompt{window, question_count, std::move(sender)});
    return Registered{std::move(id), std::move(receiver)};
  });
}

void AuthPrompts::respond(const std::string& window, const std::string& prompt_id,
                          std::optional<std::vector<std::string>> answers) {
  std::optional<core::OneShot<session::PromptAnswers>::Sender> sender;
  try {
    with_book(pending_mutex_, pending_poisoned_, [&] {
      auto it = pending_.find(prompt_id);
      // An unknown id and another window's prompt fail alike, so one window cannot answer
      // another's prompt.
      if (it == pending_.end() || it->second.window != window) throw core::Error(kPromptGone);
      // These leave the prompt pending: the window may answer again.
      if (answers) {
        if (answers->size() != it->second.question_count)
          throw core::Error("Incorrect number of SSH prompt answers");
        for (const auto& a : *answers)
          if (a.size() > session::kMaxAnswerBytes) throw core::Error("SSH prompt answer is too long");
      }
      // Taking the sender and erasing the entry under the lock makes a second respond fail with
      // kPromptGone. The send itself happens after the lock is released.
      sender.emplace(std::move(it->second.answer));
      pending_.erase(it);
    });
  } catch (...) {
    wipe_all(answers);
    throw;
  }
  session::PromptAnswers handed;
  if (answers) {
    handed.emplace();
    for (auto& a : *answers) handed->emplace_back(std::move(a));
    // The moved-from strings are wiped too, so only handed, which wipes itself when dropped, holds
    // the text.
    wipe_all(answers);
  }
  if (!sender->send(std::move(handed))) throw core::Error(kPromptGone);
}

void AuthPrompts::cancel_attempt(const std::string& window, const core::Uuid& attempt_id) {
  AttemptKey key{window, attempt_id};
  with_book(attempts_mutex_, attempts_poisoned_, [&] {
    attempts_.forget_expired_cancellations(clock_.now_mono());
    if (auto it = attempts_.active.find(key); it != attempts_.active.end()) {
      // Only wakes the waiting connect; nothing else runs under the lock.
      it->second.fire();
      attempts_.active.erase(it);
    }
    // The cancellation is remembered even after an active attempt is fired, so begin_attempt with
    // the same key is refused until it expires. A repeated cancel adds no second entry, and at 128
    // entries the oldest is dropped.
    if (attempts_.is_cancelled(key)) return;
    if (attempts_.cancelled.size() >= session::kMaxRememberedCancellations) attempts_.cancelled.pop_front();
    attempts_.cancelled.push_back({key, clock_.now_mono()});
  });
}

AttemptRegistration AuthPrompts::begin_attempt(const std::string& window, const core::Uuid& attempt_id) {
  AttemptKey key{window, attempt_id};
  Latch cancel;
  with_book(attempts_mutex_, attempts_poisoned_, [&] {
    attempts_.forget_expired_cancellations(clock_.now_mono());
    // The cancelled check comes first, so a cancel that arrives before the connect registers still
    // stops it.
    if (attempts_.is_cancelled(key)) throw core::Error(session::kAttemptCancelled);
    if (attempts_.active.size() >= session::kMaxActiveAttempts) throw core::Error("Too many connection attempts");
    if (attempts_.active.count(key)) throw core::Error("Connection attempt is already active");
    attempts_.active.emplace(key, cancel);
  });
  // shared_from_this requires this AuthPrompts to be owned by a std::shared_ptr.
  return AttemptRegistration(shared_from_this(), std::move(key), std::move(cancel));
}

void AuthPrompts::end_attempt(const AttemptKey& key, const Latch& cancel) {
  std::lock_guard lock(attempts_mutex_);
  // This runs from a destructor, so a poisoned book is skipped rather than throwing;
  // withdraw_prompt does the same.
  if (attempts_poisoned_) return;
  // Only our own entry: after a cancel the key may have been booked again by a later attempt.
  auto it = attempts_.active.find(key);
  if (it != attempts_.active.end() && it->second == cancel) attempts_.active.erase(it);
}

void AuthPrompts::withdraw_prompt(const std::string& prompt_id) {
  std::lock_guard lock(pending_mutex_);
  if (pending_poisoned_) return;
  pending_.erase(prompt_id);
}

std::size_t AuthPrompts::pending_prompts() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::size_t AuthPrompts::active_attempts() const {
  std::lock_guard lock(attempts_mutex_);
  return attempts_.active.size();
}

std::size_t AuthPrompts::remembered_cancellations() const {
  std::lock_guard lock(attempts_mutex_);
  return attempts_.cancelled.size();
}

PromptRegistration::PromptRegistration(std::shared_ptr<AuthPromptContext> context, std::string id,
                                       AnswerReceiver answer)
    : context_(std::move(context)), id_(std::move(id)), answer_(std::move(answer)) {}

PromptRegistration::~PromptRegistration() {
  if (!context_) return;
  // Withdrawing before the dismiss means no answer can reach the prompt once the window is told to
  // close it.
  context_->prompts()->withdraw_prompt(id_);
  try {
    context_->emit(PromptDismiss{id_});
  } catch (...) {
    // A window that cannot be told any more has nothing left to dismiss.
  }
}

AuthPromptContext::AuthPromptContext(std::string window_label, std::shared_ptr<AuthPrompts> prompts,
                                     PromptEmitter emitter)
    : window_label_(std::move(window_label)), prompts_(std::move(prompts)), emitter_(std::move(emitter)) {}

std::shared_ptr<AuthPromptContext> AuthPromptContext::for_window(std::shared_ptr<AuthPrompts> prompts,
                                                                 bridge::Shell& shell,
                                                                 const std::string& window_label) {
  // The shell is captured by reference and must outlive every context built here; the window label
  // is copied.
  PromptEmitter emitter = [&shell, window = window_label](const PromptEvent& event) {
    if (auto* request = std::get_if<models::PromptRequest>(&event))
      shell.emit_to(window, "ssh-auth-prompt", models::to_json(*request));
    else
      shell.emit_to(window, "ssh-auth-dismiss", core::Json(std::get<PromptDismiss>(event).id));
  };
  return std::make_shared<AuthPromptContext>(window_label, std::move(prompts), std::move(emitter));
}

PromptRegistration AuthPromptContext::register_prompt(std::size_t question_count) {
  auto registered = prompts_->register_prompt(window_label_, question_count);
  return PromptRegistration(shared_from_this(), std::move(registered.id), std::move(registered.answer));
}

std::unique_ptr<ssh::PendingPrompt> AuthPromptContext::ask(models::AuthPrompt prompt) {
  // The registration lives until the wait ends; dropping it dismisses the prompt.
  auto registration = std::make_unique<PromptRegistration>(register_prompt(prompt.prompts.size()));
  // The prompt is registered before the request is sent, so an answer that arrives at once finds
  // it. If emit throws, the registration is destroyed, which withdraws the prompt and tries a
  // dismiss.
  emit(models::PromptRequest{registration->id(), std::move(prompt)});
  return registration;
}

}  // namespace session
