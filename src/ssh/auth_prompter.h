#pragma once
// How keyboard-interactive questions reach the user. The transport only asks and waits; the layer
// that knows the windows shows the question to the one that started the connect and hands the
// answer back.
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/secure.h"
#include "models/sessions.h"

namespace ssh {

// The user's answers, one per question; none when the user cancelled. Wiped when dropped.
using PromptAnswers = std::optional<std::vector<core::SecretString>>;

// One round of questions on show. Dropping it withdraws the round from the user.
class PendingPrompt {
 public:
  virtual ~PendingPrompt() = default;
  // The answers (none: the user cancelled), or none at all when the round was dropped unanswered.
  virtual asio::awaitable<std::optional<PromptAnswers>> answer() = 0;
};

class AuthPrompter {
 public:
  virtual ~AuthPrompter() = default;
  // Puts the round in front of the user. Throws core::Error when it cannot be shown.
  virtual std::unique_ptr<PendingPrompt> ask(models::AuthPrompt prompt) = 0;
};

}  // namespace ssh
