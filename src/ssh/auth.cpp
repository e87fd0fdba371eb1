#include "ssh/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "core/error.h"
#include "core/secure.h"
#include "ssh/agent_probe.h"
#include "ssh/connection.h"
#include "ssh/libssh_handles.h"
#include "ssh/timeout.h"
#include "core/unique_fd.h"

namespace ssh {

namespace {

// ---- private key files ----

// Whether a key file's text says it is encrypted: PEM headers, or the cipher name of the
// OpenSSH format ("openssh-key-v1\0", then the cipher name as an SSH string).
bool key_text_is_encrypted(const std::string& text) {
  if (text.find("ENCRYPTED") != std::string::npos) return true;
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  auto begin = text.find(kBegin);
  if (begin == std::string::npos) return false;
  std::string body;
  for (std::size_t i = begin + kBegin.size(); i < text.size() && text[i] != '-'; ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  // The magic and the cipher name sit in the first few dozen bytes.
  body.resize(std::min<std::size_t>(body.size(), 64) / 4 * 4);
  std::vector<unsigned char> decoded(body.size());
  int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size()));
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (n < static_cast<int>(kMagic.size() + 4)) return false;
  if (std::string_view(reinterpret_cast<const char*>(decoded.data()), kMagic.size()) != kMagic) return false;
  std::size_t at = kMagic.size();
  std::uint32_t length = (std::uint32_t{decoded[at]} << 24) | (std::uint32_t{decoded[at + 1]} << 16) |
                         (std::uint32_t{decoded[at + 2]} << 8) | std::uint32_t{decoded[at + 3]};
  at += 4;
  if (at + length > static_cast<std::size_t>(n)) return true;  // a long cipher name: not "none"
  return std::string_view(reinterpret_cast<const char*>(decoded.data() + at), length) != "none";
}

std::string read_key_file(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) throw core::os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw core::os_error(errno);
  if (!S_ISREG(st.st_mode)) throw core::Error("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPrivateKeyBytes) throw core::Error("the file is too large for a key");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      core::wipe(text);
      throw core::os_error(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

KeyPtr load_private_key(const std::string& path, const std::optional<core::SecretString>& passphrase) {
  try {
    std::string text = read_key_file(path);
    ssh_key raw = nullptr;
    int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->str().c_str() : nullptr, nullptr,
                                           nullptr, &raw);
    bool encrypted = key_text_is_encrypted(text);
    core::wipe(text);
    KeyPtr key(raw);
    if (rc == SSH_OK && key) return key;
    if (encrypted && !passphrase) throw core::Error("the key is encrypted and no passphrase is stored");
    if (encrypted) throw core::Error("wrong passphrase, or a key format libssh cannot read");
    throw core::Error("not a private key libssh can read");
  } catch (core::Error& e) {
    throw std::move(e).context("Failed to load private key: " + path);
  }
}

// ---- one method ----

std::optional<int> pending_or(int rc) {
  if (rc == SSH_AUTH_AGAIN) return std::nullopt;
  return rc;
}

// Success, partial success with keyboard-interactive still offered, or the errors of the rule.
asio::awaitable<void> apply_result_rule(SshConnection& connection, const RouteStep& step, const AuthSettings& settings,
                                        int rc) {
  if (rc == SSH_AUTH_SUCCESS) co_return;
  if (rc == SSH_AUTH_PARTIAL) {
    std::function<std::optional<int>(ssh_session)> list = [](ssh_session s) {
      return std::optional<int>(ssh_userauth_list(s, nullptr));
    };
    int methods = co_await connection.run<int>(std::move(list));
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
      co_await authenticate_interactive(connection, step, settings);
      co_return;
    }
    throw core::Error(kUnsupportedSecondFactor);
  }
  throw core::Error(kAuthRejected);
}

struct KeyAuthState {
  KeyPtr key;
};

struct AgentAuthState {
  bool probed = false;
};

// ---- keyboard-interactive ----

struct InteractiveReply {
  int rc = SSH_AUTH_ERROR;
  InteractiveRequest request;
};

// Starts keyboard-interactive (answers: none) or sends the answers of the last request, and gives
// the server's next response.
asio::awaitable<InteractiveReply> interactive_exchange(SshConnection& connection, const std::string& user,
                                                       std::shared_ptr<std::vector<core::SecretString>> answers) {
  auto answered = std::make_shared<bool>(false);
  std::function<std::optional<InteractiveReply>(ssh_session)> exchange =
      [user, answers, answered](ssh_session s) -> std::optional<InteractiveReply> {
    const char* failure =
        answers ? "Could not submit SSH authentication answers" : "Could not start interactive SSH authentication";
    if (answers && !*answered) {
      for (std::size_t i = 0; i < answers->size(); ++i) {
        if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), (*answers)[i].str().c_str()) < 0)
          throw core::Error(session_error_text(s)).context(failure);
      }
      *answered = true;
    }
    int rc = ssh_userauth_kbdint(s, user.c_str(), nullptr);
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    if (rc == SSH_AUTH_ERROR) throw core::Error(session_error_text(s)).context(failure);
    InteractiveReply reply;
    reply.rc = rc;
    if (rc == SSH_AUTH_INFO) {
      const char* name = ssh_userauth_kbdint_getname(s);
      const char* instructions = ssh_userauth_kbdint_getinstruction(s);
      reply.request.name = name ? name : "";
      reply.request.instructions = instructions ? instructions : "";
      int count = ssh_userauth_kbdint_getnprompts(s);
      for (int i = 0; i < count; ++i) {
        char echo = 0;
        const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
        reply.request.questions.push_back(models::AuthQuestion{text ? text : "", echo != 0});
      }
    }
    return reply;
  };
  return connection.run<InteractiveReply>(
      std::move(exchange),
      answers ? "Could not submit SSH authentication answers" : "Could not start interactive SSH authentication");
}

}  // namespace

std::string expand_tilde(std::string_view path, const core::Environment& env) {
  if (path.size() < 2 || path[0] != '~' || path[1] != '/') return std::string(path);
  auto home = env.get("HOME");
  if (!home || home->empty()) return std::string(path);
  std::string out = *home;
  if (out.back() != '/') out += '/';
  out += path.substr(2);
  return out;
}

std::string clean_prompt_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\n' && c != '\t') continue;
    if (c == 0x7F) continue;
    // U+0080 to U+009F are encoded as C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

void check_interactive_request(unsigned round, const InteractiveRequest& request) {
  if (round > kMaxInteractiveRounds) throw core::Error(kTooManyRounds);
  if (request.questions.size() > kMaxInteractiveQuestions) throw core::Error(kTooManyQuestions);
  if (request.name.size() > kMaxPromptNameBytes) throw core::Error(kRequestTooLong);
  if (request.instructions.size() > kMaxPromptInstructionsBytes) throw core::Error(kRequestTooLong);
  for (const auto& q : request.questions)
    if (q.text.size() > kMaxPromptQuestionBytes) throw core::Error(kRequestTooLong);
}

bool is_silent_round(const InteractiveRequest& request) {
  return request.questions.empty() && request.name.empty() && request.instructions.empty();
}

models::AuthPrompt build_auth_prompt(const RouteStep& step, const InteractiveRequest& request) {
  models::AuthPrompt prompt;
  prompt.host = step.config->host;
  prompt.port = step.config->port;
  prompt.username = step.config->username;
  prompt.hop = step.hop;
  prompt.total = step.total;
  prompt.name = clean_prompt_text(request.name);
  prompt.instructions = clean_prompt_text(request.instructions);
  for (const auto& q : request.questions) prompt.prompts.push_back({clean_prompt_text(q.text), q.echo});
  return prompt;
}

asio::awaitable<void> authenticate_interactive(SshConnection& connection, const RouteStep& step,
                                               const AuthSettings& settings) {
  if (!step.prompts) throw core::Error(kInteractiveNeedsWindow);
  const std::string user = step.config->username;
  InteractiveReply reply = co_await interactive_exchange(connection, user, nullptr);
  for (unsigned round = 0;;) {
    if (reply.rc == SSH_AUTH_SUCCESS) co_return;
    if (reply.rc != SSH_AUTH_INFO) throw core::Error("Interactive SSH authentication was rejected");
    ++round;
    check_interactive_request(round, reply.request);
    auto answers = std::make_shared<std::vector<core::SecretString>>();
    if (!is_silent_round(reply.request)) {
      // The round stays on show until the wait ends; dropping it withdraws it.
      auto pending = step.prompts->ask(build_auth_prompt(step, reply.request));
      auto outcome = co_await within(settings.prompt_timeout, pending->answer());
      if (!outcome) throw core::Error("SSH authentication prompt expired");
      if (!*outcome) throw core::Error("SSH authentication prompt closed");
      if (!**outcome) throw core::Error("SSH authentication was cancelled");
      *answers = std::move(***outcome);
    }
    reply = co_await interactive_exchange(connection, user, answers);
  }
}

asio::awaitable<void> authenticate(SshConnection& connection, const RouteStep& step, const AuthSettings& settings) {
  const core::Environment& env = *settings.env;
  const auto& config = *step.config;
  const std::string user = config.username;
  switch (config.auth_type) {
    case models::AuthType::Password: {
      auto password = std::make_shared<core::SecretString>(config.password ? *config.password : core::SecretString());
      std::function<std::optional<int>(ssh_session)> attempt = [user, password](ssh_session s) {
        int rc = ssh_userauth_password(s, user.c_str(), password->str().c_str());
        if (rc == SSH_AUTH_ERROR) throw core::Error(session_error_text(s)).context("Password authentication failed");
        return pending_or(rc);
      };
      int rc = co_await connection.run<int>(std::move(attempt), "Password authentication failed");
      co_await apply_result_rule(connection, step, settings, rc);
      co_return;
    }
    case models::AuthType::Key: {
      if (!config.private_key_path || config.private_key_path->empty()) throw core::Error("Private key path is required");
      std::string path = expand_tilde(*config.private_key_path, env);
      std::optional<core::SecretString> passphrase = config.passphrase;
      auto state = std::make_shared<KeyAuthState>();
      // libssh picks the RSA signature hash from the server's "server-sig-algs" itself.
      std::function<std::optional<int>(ssh_session)> attempt = [user, path, passphrase, state](ssh_session s) {
        if (!state->key) state->key = load_private_key(path, passphrase);
        int rc = ssh_userauth_publickey(s, user.c_str(), state->key.get());
        if (rc == SSH_AUTH_ERROR) throw core::Error(session_error_text(s)).context("Public key authentication failed");
        return pending_or(rc);
      };
      int rc = co_await connection.run<int>(std::move(attempt), "Public key authentication failed");
      co_await apply_result_rule(connection, step, settings, rc);
      co_return;
    }
    case models::AuthType::Agent: {
      std::optional<std::string> socket = env.get("SSH_AUTH_SOCK");
      auto state = std::make_shared<AgentAuthState>();
      std::function<std::optional<int>(ssh_session)> attempt = [user, socket, state](ssh_session s) {
        if (!state->probed) {
          AgentProbe probe = probe_agent(socket);
          if (probe.identities.empty()) throw core::Error(kAuthRejected);
          // libssh signs through the socket we just looked at.
          if (ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, probe.socket_path.c_str()) != SSH_OK)
            throw core::Error(session_error_text(s)).context(kAgentConnectFailed);
          state->probed = true;
        }
        int rc = ssh_userauth_agent(s, user.c_str());
        if (rc == SSH_AUTH_ERROR) throw core::Error(session_error_text(s)).context("Agent authentication failed");
        return pending_or(rc);
      };
      int rc = co_await connection.run<int>(std::move(attempt), "Agent authentication failed");
      co_await apply_result_rule(connection, step, settings, rc);
      co_return;
    }
    case models::AuthType::Interactive:
      co_await authenticate_interactive(connection, step, settings);
      co_return;
  }
}

}  // namespace ssh
