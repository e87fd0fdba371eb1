#pragma once
// Logging one hop in, by the hop's auth type: password, private key file (with passphrase), the
// user's agent, or keyboard-interactive. A method the server accepts only as a partial success goes
// on with keyboard-interactive when the server still offers it. Keyboard-interactive questions are
// answered by the user: each round is cleaned, bounded and sent to the window that started the
// connect (through its AuthPrompter), and waits up to 60 s for the answer. A round with no
// questions and no text (OpenSSH's PAM sends one after every login) is answered at once.
//
// The user name is always passed to libssh's authentication calls themselves.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/env.h"
#include "models/sessions.h"
#include "ssh/route_step.h"

namespace ssh {

class SshConnection;

inline constexpr unsigned kMaxInteractiveRounds = 8;
inline constexpr std::size_t kMaxInteractiveQuestions = 8;
inline constexpr std::size_t kMaxPromptNameBytes = 512;
inline constexpr std::size_t kMaxPromptInstructionsBytes = 4096;
inline constexpr std::size_t kMaxPromptQuestionBytes = 512;
inline constexpr std::chrono::seconds kPromptAnswerTimeout{60};
// Private key files larger than this are refused before parsing.
inline constexpr std::size_t kMaxPrivateKeyBytes = 1024 * 1024;

inline constexpr const char* kAuthRejected = "SSH authentication rejected by remote server";
inline constexpr const char* kUnsupportedSecondFactor =
    "SSH server requires an additional authentication method Tarnwick does not support";
inline constexpr const char* kInteractiveNeedsWindow = "SSH interactive authentication needs an open Tarnwick window";
inline constexpr const char* kTooManyRounds = "Too many rounds of interactive SSH authentication";
inline constexpr const char* kTooManyQuestions = "Too many questions in SSH prompt";
inline constexpr const char* kRequestTooLong = "SSH authentication request is too long";

// "~/x" becomes $HOME/x; every other path ("~" alone, "~user/x") and every path without a home
// directory is returned unchanged.
std::string expand_tilde(std::string_view path, const core::Environment& env);

// Removes every character below U+0020 except line feed and tab, and U+007F to U+009F.
std::string clean_prompt_text(std::string_view text);

// A keyboard-interactive request as the server sent it (texts not yet cleaned).
struct InteractiveRequest {
  std::string name;
  std::string instructions;
  std::vector<models::AuthQuestion> questions;
};

// Checks the limits in order for the request that makes `round` (counted from 1); throws the
// message of the first one exceeded.
void check_interactive_request(unsigned round, const InteractiveRequest& request);
// A request with no questions, no name and no instructions: answered without asking.
bool is_silent_round(const InteractiveRequest& request);
// What the window is shown: the hop and the cleaned texts.
models::AuthPrompt build_auth_prompt(const RouteStep& step, const InteractiveRequest& request);

// Where authentication looks things up; tests shorten the wait for answers.
struct AuthSettings {
  const core::Environment* env = &core::process_environment();  // HOME (key paths), SSH_AUTH_SOCK
  std::chrono::milliseconds prompt_timeout = kPromptAnswerTimeout;
};

// Logs the hop's connection in. Throws core::Error with the messages of this module.
asio::awaitable<void> authenticate(SshConnection& connection, const RouteStep& step, const AuthSettings& settings);
// Runs keyboard-interactive to its end.
asio::awaitable<void> authenticate_interactive(SshConnection& connection, const RouteStep& step,
                                               const AuthSettings& settings);

}  // namespace ssh
