// Every authentication method against a real OpenSSH sshd on 127.0.0.1, one row per case: the
// server's configuration, the hop's credentials, what the user does with keyboard-interactive
// prompts, and the outcome (success, or the exact error of the connect).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/error.h"
#include "ssh/disconnect.h"
#include "fixtures/ssh_harness.h"
#include "ssh/route_connect.h"
#include "storage/hosts.h"

namespace {

using namespace fixtures;

// Chooses how the test's PromptWindow behaves. None passes no prompt context at all.
// AnswerPassword and AnswerWrong answer every prompt with the test user's password or with a fixed
// wrong string. Cancel answers the first prompt with no value from a separate thread. Ignore
// leaves prompts unanswered, so the 500 ms prompt timeout set in the test runs out.
enum class PromptMode { None, AnswerPassword, AnswerWrong, Cancel, Ignore };

// Per-case state, built fresh for each test run. The server lambda runs first and the hop lambda
// later, so keys generated while filling the server configuration are found again by name when the
// hop is built.
struct Context {
  TempHome home;
  // Only the agent rows start one; it stays empty otherwise.
  std::optional<SshAgent> agent;
  std::map<std::string, KeyPair> keys;
  std::unique_ptr<SshdServer> server;

  // Generates a key pair on the first request for a name and caches it; later calls return the
  // cached pair whatever type or passphrase they pass. The encrypted_key row relies on this: its
  // hop calls key("enc") with default arguments and still gets the passphrase-protected ed25519
  // key the server lambda made. The returned reference stays valid as more keys are added, since
  // std::map never moves its nodes.
  const KeyPair& key(const std::string& name, const std::string& type = "ed25519", const std::string& passphrase = "") {
    auto it = keys.find(name);
    if (it == keys.end()) it = keys.emplace(name, generate_key(home.dir("keys"), name, type, passphrase)).first;
    return it->second;
  }
};

// One row of the parameterized test. The case name also becomes the gtest test name, so it must be
// unique and use only letters, digits and underscores.
struct AuthCase {
  std::string name;
  // Fills the server's configuration (authorized keys, methods); may start an agent.
  std::function<void(Context&, SshdConfig&)> server;
  // Builds the hop's connect configuration. It is called only after the server has started, so the
  // listening port is known.
  std::function<models::ResolvedConnectConfig(Context&, std::uint16_t port)> hop;
  PromptMode prompts = PromptMode::None;
  // Empty: the connect succeeds. Otherwise the error after "SSH hop 1/1 (127.0.0.1:PORT): ".
  std::string error;
  // A further check of the outcome (prompt counts, the disconnect record, ...).
  std::function<void(Context&, const PromptWindow&, const std::shared_ptr<ssh::DisconnectSlot>&)> check;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

// Positional builder for cases(). The defaults describe a row that needs no prompts, expects
// success and runs no extra check.
AuthCase row(std::string name, std::function<void(Context&, SshdConfig&)> server,
             std::function<models::ResolvedConnectConfig(Context&, std::uint16_t)> hop,
             PromptMode prompts = PromptMode::None, std::string error = "",
             std::function<void(Context&, const PromptWindow&, const std::shared_ptr<ssh::DisconnectSlot>&)> check = {}) {
  AuthCase c;
  c.name = std::move(name);
  c.server = std::move(server);
  c.hop = std::move(hop);
  c.prompts = prompts;
  c.error = std::move(error);
  c.check = std::move(check);
  return c;
}

// Authorizes a named key on the server, generating it on first use, and returns the name
// unchanged.
std::string authorized(Context& ctx, SshdConfig& config, const std::string& name, const std::string& type = "ed25519",
                       const std::string& passphrase = "") {
  config.authorized_keys.push_back(ctx.key(name, type, passphrase).public_line);
  return name;
}

// The message every row expects when the server simply refuses the offered credentials.
const std::string kRejected = "SSH authentication failed: SSH authentication rejected by remote server";

std::vector<AuthCase> cases() {
  std::vector<AuthCase> all;
  all.push_back(row("password",
                 [](Context&, SshdConfig&) {},
                 [](Context&, std::uint16_t port) { return password_hop(port, test_user().password); }));
  all.push_back(row("wrong_password",
                 [](Context&, SshdConfig&) {},
                 [](Context&, std::uint16_t port) { return password_hop(port, "not the password"); },
                 PromptMode::None, kRejected));
  // A Password hop built without a password still attempts authentication and is refused by the
  // server like a wrong one.
  all.push_back(row("missing_password_is_sent_empty",
                 [](Context&, SshdConfig&) {},
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Password); },
                 PromptMode::None, kRejected));
  all.push_back(row("key",
                 [](Context& ctx, SshdConfig& c) { authorized(ctx, c, "id"); },
                 [](Context& ctx, std::uint16_t port) { return key_hop(port, ctx.key("id").private_key); }));
  all.push_back(row("rsa_key",
                 [](Context& ctx, SshdConfig& c) { authorized(ctx, c, "id_rsa", "rsa"); },
                 [](Context& ctx, std::uint16_t port) { return key_hop(port, ctx.key("id_rsa", "rsa").private_key); }));
  all.push_back(row("ecdsa_key",
                 [](Context& ctx, SshdConfig& c) { authorized(ctx, c, "id_ecdsa", "ecdsa"); },
                 [](Context& ctx, std::uint16_t port) { return key_hop(port, ctx.key("id_ecdsa", "ecdsa").private_key); }));
  all.push_back(row("encrypted_key",
                 [](Context& ctx, SshdConfig& c) { authorized(ctx, c, "enc", "ed25519", "s3cret phrase"); },
                 [](Context& ctx, std::uint16_t port) { return key_hop(port, ctx.key("enc").private_key, "s3cret phrase"); }));
  // {KEY:enc} stands for the private key's path; expand() fills it in before the comparison.
  all.push_back(row("encrypted_key_without_passphrase",
                 [](Context& ctx, SshdConfig& c) { authorized(ctx, c, "enc", "ed25519", "s3cret phrase"); },
                 [](Context& ctx, std::uint16_t port) { return key_hop(port, ctx.key("enc").private_key); },
                 PromptMode::None, "SSH authentication failed: Failed to load private key: {KEY:enc}: the key is encrypted and no passphrase is stored"));
  all.push_back(row("encrypted_key_wrong_passphrase",
                 [](Context& ctx, SshdConfig& c) { authorized(ctx, c, "enc", "ed25519", "s3cret phrase"); },
                 [](Context& ctx, std::uint16_t port) { return key_hop(port, ctx.key("enc").private_key, "wrong"); },
                 PromptMode::None, "SSH authentication failed: Failed to load private key: {KEY:enc}: wrong passphrase, or a key format libssh cannot read"));
  all.push_back(row("key_path_required",
                 [](Context&, SshdConfig&) {},
                 [](Context&, std::uint16_t port) {
                   auto hop = local_hop(port, models::AuthType::Key);
                   hop.private_key_path = "";
                   return hop;
                 },
                 PromptMode::None, "SSH authentication failed: Private key path is required"));
  all.push_back(row("key_file_missing",
                 [](Context&, SshdConfig&) {},
                 [](Context& ctx, std::uint16_t port) { return key_hop(port, ctx.home.root() / "no-such-key"); },
                 PromptMode::None, "SSH authentication failed: Failed to load private key: {ROOT}/no-such-key: No such file or directory (os error 2)"));
  // The server authorizes "other" while the hop offers "id", which the hop lambda generates on the
  // spot.
  all.push_back(row("key_not_authorized",
                 [](Context& ctx, SshdConfig& c) { authorized(ctx, c, "other"); },
                 [](Context& ctx, std::uint16_t port) { return key_hop(port, ctx.key("id").private_key); },
                 PromptMode::None, kRejected));
  // The private key is copied into the temporary home's .ssh folder and the hop names it with a
  // leading "~/", so success shows the tilde was expanded against that home.
  all.push_back(row("key_path_under_home",
                 [](Context& ctx, SshdConfig& c) {
                   const KeyPair& key = ctx.key("home_id");
                   fs::copy_file(key.private_key, ctx.home.ssh_dir() / "id_test");
                   c.authorized_keys.push_back(key.public_line);
                 },
                 [](Context&, std::uint16_t port) {
                   auto hop = local_hop(port, models::AuthType::Key);
                   hop.private_key_path = "~/.ssh/id_test";
                   return hop;
                 }));
  all.push_back(row("agent",
                 [](Context& ctx, SshdConfig& c) {
                   ctx.agent.emplace();
                   ctx.agent->add(ctx.key("agent_id").private_key);
                   authorized(ctx, c, "agent_id");
                   ctx.home.set_env("SSH_AUTH_SOCK", ctx.agent->socket());
                 },
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Agent); }));
  // Only the second of the agent's three identities is authorized, so the connect must keep
  // offering identities after the first is refused.
  all.push_back(row("agent_second_of_three_identities",
                 [](Context& ctx, SshdConfig& c) {
                   ctx.agent.emplace();
                   for (const char* name : {"a1", "a2", "a3"}) ctx.agent->add(ctx.key(name).private_key);
                   authorized(ctx, c, "a2");
                   ctx.home.set_env("SSH_AUTH_SOCK", ctx.agent->socket());
                 },
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Agent); }));
  // An agent that answers but holds no identities ends in a plain rejection.
  all.push_back(row("agent_without_identities",
                 [](Context& ctx, SshdConfig& c) {
                   ctx.agent.emplace();
                   authorized(ctx, c, "agent_id");
                   ctx.home.set_env("SSH_AUTH_SOCK", ctx.agent->socket());
                 },
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Agent); },
                 PromptMode::None, kRejected));
  // No agent is started and SSH_AUTH_SOCK is not set through the home; the error names the
  // variable.
  all.push_back(row("agent_without_socket_variable",
                 [](Context&, SshdConfig&) {},
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Agent); },
                 PromptMode::None,
                 "SSH authentication failed: Failed to connect to local SSH agent (SSH_AUTH_SOCK): SSH_AUTH_SOCK is not set"));
  all.push_back(row("keyboard_interactive",
                 [](Context&, SshdConfig& c) { c.keyboard_interactive = true; },
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Interactive); },
                 PromptMode::AnswerPassword, "",
                 [](Context&, const PromptWindow& window, const std::shared_ptr<ssh::DisconnectSlot>&) {
                   // Waits for the first prompt. It belongs to hop 1 of 1, carries the test user's
                   // name and has a single question with echo off.
                   auto first = window.wait_prompt(0);
                   ASSERT_TRUE(first);
                   EXPECT_EQ(first->prompt.hop, 1u);
                   EXPECT_EQ(first->prompt.total, 1u);
                   EXPECT_EQ(first->prompt.username, test_user().name);
                   ASSERT_EQ(first->prompt.prompts.size(), 1u);
                   EXPECT_FALSE(first->prompt.prompts[0].echo);
                   // Every prompt shown is dismissed once; PAM's empty closing round is not shown.
                   EXPECT_TRUE(eventually([&] { return window.dismiss_count() == window.prompt_count(); }));
                   EXPECT_EQ(window.prompt_count(), 1u);
                 }));
  all.push_back(row("keyboard_interactive_wrong_answer",
                 [](Context&, SshdConfig& c) { c.keyboard_interactive = true; },
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Interactive); },
                 PromptMode::AnswerWrong, "SSH authentication failed: Interactive SSH authentication was rejected"));
  // PromptMode::None makes the test pass a null prompt context, which is what this error reports.
  all.push_back(row("keyboard_interactive_without_window",
                 [](Context&, SshdConfig& c) { c.keyboard_interactive = true; },
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Interactive); },
                 PromptMode::None, "SSH authentication failed: SSH interactive authentication needs an open Tarnwick window"));
  // The canceller thread answers the first prompt with no value; the window then sees that prompt
  // dismissed once.
  all.push_back(row("keyboard_interactive_cancelled_by_user",
                 [](Context&, SshdConfig& c) { c.keyboard_interactive = true; },
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Interactive); },
                 PromptMode::Cancel, "SSH authentication failed: SSH authentication was cancelled",
                 [](Context&, const PromptWindow& window, const std::shared_ptr<ssh::DisconnectSlot>&) {
                   EXPECT_TRUE(eventually([&] { return window.dismiss_count() == 1; }));
                 }));
  // Nothing answers, so the 500 ms prompt timeout runs out. Afterwards the prompt has been
  // dismissed and none is left pending.
  all.push_back(row("keyboard_interactive_prompt_expires",
                 [](Context&, SshdConfig& c) { c.keyboard_interactive = true; },
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Interactive); },
                 PromptMode::Ignore, "SSH authentication failed: SSH authentication prompt expired",
                 [](Context&, const PromptWindow& window, const std::shared_ptr<ssh::DisconnectSlot>&) {
                   EXPECT_TRUE(eventually([&] { return window.dismiss_count() == 1; }));
                   EXPECT_EQ(window.prompts()->pending_prompts(), 0u);
                 }));
  // The server demands publickey and then keyboard-interactive. The key opens the first step and
  // the window answers the second with the password.
  all.push_back(row("publickey_then_keyboard_interactive",
                 [](Context& ctx, SshdConfig& c) {
                   c.keyboard_interactive = true;
                   c.authentication_methods = "publickey,keyboard-interactive";
                   authorized(ctx, c, "id");
                 },
                 [](Context& ctx, std::uint16_t port) { return key_hop(port, ctx.key("id").private_key); },
                 PromptMode::AnswerPassword, "",
                 [](Context&, const PromptWindow& window, const std::shared_ptr<ssh::DisconnectSlot>&) {
                   EXPECT_GE(window.prompt_count(), 1u);
                 }));
  all.push_back(row("agent_then_keyboard_interactive",
                 [](Context& ctx, SshdConfig& c) {
                   c.keyboard_interactive = true;
                   c.authentication_methods = "publickey,keyboard-interactive";
                   ctx.agent.emplace();
                   ctx.agent->add(ctx.key("agent_id").private_key);
                   authorized(ctx, c, "agent_id");
                   ctx.home.set_env("SSH_AUTH_SOCK", ctx.agent->socket());
                 },
                 [](Context&, std::uint16_t port) { return local_hop(port, models::AuthType::Agent); },
                 PromptMode::AnswerPassword));
  // The server requires password followed by publickey. The hop only carries a password, so the
  // connect ends with this error instead of succeeding.
  all.push_back(row("second_factor_not_supported",
                 [](Context& ctx, SshdConfig& c) {
                   c.authentication_methods = "password,publickey";
                   authorized(ctx, c, "id");
                 },
                 [](Context&, std::uint16_t port) { return password_hop(port, test_user().password); },
                 PromptMode::None,
                 "SSH authentication failed: SSH server requires an additional authentication method Tarnwick does not support"));
  // With MaxAuthTries 1 the server disconnects after the first failed password. The disconnect
  // slot passed to the connect records a non-retryable protocol error.
  all.push_back(row("server_disconnects_after_too_many_failures",
                 [](Context&, SshdConfig& c) { c.extra_lines.push_back("MaxAuthTries 1"); },
                 [](Context&, std::uint16_t port) { return password_hop(port, "not the password"); },
                 PromptMode::None,
                 "SSH authentication failed: Password authentication failed: Received SSH_MSG_DISCONNECT: 2:Too many authentication failures",
                 [](Context&, const PromptWindow&, const std::shared_ptr<ssh::DisconnectSlot>& slot) {
                   auto record = ssh::read_disconnect(slot);
                   EXPECT_EQ(record.message,
                             "SSH hop 1/1: Server disconnected (ProtocolError): Too many authentication failures");
                   EXPECT_FALSE(record.retryable);
                 }));
  return all;
}

// Replaces every occurrence of each placeholder: {KEY:name} for each key generated in this run,
// and {ROOT} for the temporary home root. For example, "{ROOT}/no-such-key" becomes the home root
// path followed by "/no-such-key".
std::string expand(std::string text, Context& ctx) {
  auto replace = [&](const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
  };
  for (auto& [name, key] : ctx.keys) replace("{KEY:" + name + "}", key.private_key.string());
  replace("{ROOT}", ctx.home.root().string());
  return text;
}

class SshAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(SshAuthTest, authenticates_or_fails_with_its_message) {
  const AuthCase& c = GetParam();
  Context ctx;
  SshdConfig config;
  // Order matters here. The server lambda must finish the configuration, including any agent and
  // environment variable, before SshdServer is constructed from it; the hop is built later, once
  // the port exists.
  c.server(ctx, config);
  ctx.server = std::make_unique<SshdServer>(config);
  auto store = open_store(ctx.home.root());
  trust(*store, *ctx.server);

  PromptWindow window;
  // Answers are configured before connecting, so every prompt that arrives is answered at once.
  if (c.prompts == PromptMode::AnswerPassword) window.answer_all_with(test_user().password);
  if (c.prompts == PromptMode::AnswerWrong) window.answer_all_with("wrong answer");
  std::thread canceller;
  if (c.prompts == PromptMode::Cancel) {
    // Captures window by reference, so the thread must be joined before window goes out of scope.
    canceller = std::thread([&] {
      if (auto prompt = window.wait_prompt(0)) window.answer(prompt->id, std::nullopt);
    });
  }
  // A null context means no prompt window at all, so interactive rows with PromptMode::None fail
  // with the window error.
  auto context = c.prompts == PromptMode::None ? nullptr : window.context();

  auto slot = std::make_shared<ssh::DisconnectSlot>();
  ssh::RouteOptions options;
  // Short timeout so the Ignore row expires quickly.
  options.tuning.prompt_timeout = std::chrono::milliseconds(500);
  CoroRunner runner;
  std::string error;
  std::shared_ptr<ssh::SshConnection> connection;
  try {
    connection = runner.run(ssh::connect_ssh_route(c.hop(ctx, ctx.server->port()), store, {}, context, slot, options));
  } catch (const core::Error& e) {
    // Failures surface as core::Error; its outermost message is what the rows' error strings are
    // compared with.
    error = e.outermost();
  }
  // Joined on every path before the checks. A still-joinable std::thread calls std::terminate when
  // destroyed, and the thread still reads the window.
  if (canceller.joinable()) canceller.join();

  if (c.error.empty()) {
    // On a mismatch the server's log is printed to show why it refused or disconnected.
    EXPECT_EQ(error, "") << ctx.server->log();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->is_open());
  } else {
    std::string prefix = "SSH hop 1/1 (127.0.0.1:" + std::to_string(ctx.server->port()) + "): ";
    EXPECT_EQ(error, prefix + expand(c.error, ctx)) << ctx.server->log();
    EXPECT_FALSE(connection);
  }
  if (c.check) c.check(ctx, window, slot);
  // Dropping the last reference before the thread check lets the connection's threads end. Every
  // case, failed or not, must end with none alive.
  connection.reset();
  // Whatever happened, nothing of the connection stays behind.
  EXPECT_TRUE(eventually([] { return ssh::SshConnection::live_threads() == 0; }));
}

// The third argument names each instantiated test after its row.
INSTANTIATE_TEST_SUITE_P(Methods, SshAuthTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<AuthCase>& info) { return info.param.name; });

}  // namespace
