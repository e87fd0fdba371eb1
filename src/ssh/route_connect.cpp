/*
 * Connects an SSH route hop by hop and gives back the target's authenticated connection.
 * connect_ssh_route validates the route, then runs connect_route_on_strand on a strand; that lists
 * the jump hosts followed by the target and calls connect_hop for each, passing in the connection
 * built so far. connect_hop opens a stream (resolution and TCP for the first hop, a tunnel through
 * the previous connection otherwise), starts an SshConnection, runs the handshake with the
 * host-key check, then authenticates. Each stage is reported before it runs. An empty result from
 * within is treated as that stage's time-out, and operation_aborted is always rethrown unchanged.
 * Every other failure is rethrown by step_failed or step_timed_out as a core::Error that names the
 * hop.
 */
#include "ssh/route_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/checked_text.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "ssh/auth.h"
#include "ssh/completion.h"
#include "ssh/disconnect.h"
#include "ssh/host_keys.h"
#include "ssh/keepalive.h"
#include "ssh/timeout.h"

namespace ssh {

namespace {

using models::SshRouteStage;
using tcp = asio::ip::tcp;

// getaddrinfo's failures as error codes, so they keep their own text and never count as transient.
class ResolverCategory final : public std::error_category {
 public:
  // A code of this category's own for a lookup that succeeded but left no IPv4 or IPv6 address;
  // message() gives it its own text.
  static constexpr int kNoAddresses = 1000;
  const char* name() const noexcept override { return "resolver"; }
  std::string message(int code) const override {
    if (code == kNoAddresses) return "Host lookup returned no addresses";
    // Every other code is a getaddrinfo return value, so gai_strerror supplies its text.
    return std::string("failed to lookup address information: ") + gai_strerror(code);
  }
};

// A single function-local instance, so every error_code made with this category compares equal by
// category.
const ResolverCategory& resolver_category() {
  static const ResolverCategory category;
  return category;
}

// An I/O error as it is shown: the system's text with its number, or the resolver's text.
std::string io_error_text(std::error_code error) {
  // Codes from the system, generic or asio system categories get core::os_error's text with the
  // number; others, such as resolver_category, keep message().
  if (error.category() == std::system_category() || error.category() == std::generic_category() ||
      error.category() == asio::error::get_system_category())
    return core::os_error(error.value()).outermost();
  return error.message();
}

// Cancellation arrives as operation_aborted; callers rethrow it so it never becomes a step
// failure.
bool is_cancellation(const std::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Builds "<location>: <name> failed: <cause>", e.g. "<location>: DNS resolution failed: <cause>";
// the transient kind is added only when the caller asks for it.
[[noreturn]] void step_failed(const RouteStep& step, const char* name, const std::string& cause, bool transient = false) {
  core::Error error(step.location() + ": " + name + " failed: " + cause);
  if (transient) error.with_kind(kTransientKind);
  throw error;
}

// Only the DNS and TCP callers pass true; tunnel, handshake and authentication time-outs are not
// transient.
[[noreturn]] void step_timed_out(const RouteStep& step, const char* name, bool transient = false) {
  core::Error error(step.location() + ": " + name + " timed out");
  if (transient) error.with_kind(kTransientKind);
  throw error;
}

void set_cloexec(int fd) {
  // If F_GETFD fails, the descriptor is left as it is; with FD_CLOEXEC set, it is closed across
  // exec in any child process.
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Name resolution and TCP of the first hop: the connected socket.
asio::awaitable<core::UniqueFd> open_first_hop(const RouteStep& step) {
  step.report(SshRouteStage::Dns);
  std::optional<std::vector<tcp::endpoint>> addresses;
  try {
    // A non-cancellation lookup error becomes a DNS failure, marked transient when
    // is_transient_network_error says so.
    addresses = co_await within(step.timeout, resolve_hop_address(step));
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;
    step_failed(step, kStepDns, io_error_text(e.code()), is_transient_network_error(e.code()));
  }
  // A DNS time-out always counts as transient.
  if (!addresses) step_timed_out(step, kStepDns, true);

  step.report(SshRouteStage::Tcp);
  // The socket is created on the coroutine's executor, which is the strand connect_ssh_route set
  // up.
  tcp::socket socket(co_await asio::this_coro::executor);
  std::optional<tcp::endpoint> connected;
  try {
    // Tries the addresses in the resolver's order; a failure reports the last one's error.
    connected = co_await within(step.timeout, asio::async_connect(socket, *addresses, asio::use_awaitable));
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;
    step_failed(step, kStepTcp, io_error_text(e.code()), is_transient_network_error(e.code()));
  }
  if (!connected) step_timed_out(step, kStepTcp, true);
  // Keystrokes must not wait for a full segment; a failure to set it changes nothing else.
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // release() takes the descriptor out of asio, so from here UniqueFd alone closes it.
  core::UniqueFd fd(socket.release());
  set_cloexec(fd.get());
  co_return fd;
}

// The tunnel of a later hop through the hop before it.
asio::awaitable<core::UniqueFd> open_tunnel_hop(const RouteStep& step, SshConnection& previous) {
  step.report(SshRouteStage::Tunnel);
  DirectTcpipTarget target;
  // The target is this hop's host and port, opened as a direct-tcpip channel on the previous
  // connection.
  target.host = step.host();
  target.port = step.config->port;
  std::optional<core::UniqueFd> tunnel;
  try {
    tunnel = co_await within(step.timeout, previous.open_tunnel(std::move(target)));
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;
    // Tunnel failures are never marked transient: a system_error shows what(), and a core::Error
    // shows its outermost text.
    step_failed(step, kStepTunnel, e.what());
  } catch (const core::Error& e) {
    step_failed(step, kStepTunnel, e.outermost());
  }
  if (!tunnel) step_timed_out(step, kStepTunnel);
  co_return std::move(*tunnel);
}

asio::awaitable<std::optional<models::HostKeyChallenge>> handshake_and_verify(const RouteStep& step,
                                                                              SshConnection& connection,
                                                                              std::shared_ptr<HostKeyVerifier> verifier) {
  co_await connection.handshake();
  step.report(SshRouteStage::HostKey);
  // The verifier's answer is wrapped in an outer optional, the form connection.run takes; an empty
  // inner value means the key was accepted, a present one is the challenge.
  std::function<std::optional<std::optional<models::HostKeyChallenge>>(ssh_session)> check = [verifier](ssh_session s) {
    return std::optional<std::optional<models::HostKeyChallenge>>(verifier->check(s));
  };
  co_return co_await connection.run<std::optional<models::HostKeyChallenge>>(std::move(check));
}

[[noreturn]] void throw_challenge(const models::HostKeyChallenge& challenge) {
  core::Json json = models::to_json(challenge);
  // The message is the prefix followed by the challenge's JSON text, and the same JSON travels as
  // the payload.
  throw core::Error(kChallengeKind, kChallengePrefix + core::dump_json(json)).with_payload(json);
}

// One hop: its stream (TCP or tunnel), handshake with host-key check, authentication.
asio::awaitable<std::shared_ptr<SshConnection>> connect_hop(const RouteStep& step, const std::shared_ptr<RouteStore>& store,
                                                            std::shared_ptr<SshConnection> previous,
                                                            std::chrono::milliseconds keepalive,
                                                            const RouteOptions& options) {
  // (Not a conditional expression: GCC 12 destroys the result of `c ? co_await a : co_await b` twice.)
  core::UniqueFd stream;
  // A previous connection means this hop is tunnelled through it; otherwise it is the first hop.
  if (previous) stream = co_await open_tunnel_hop(step, *previous);
  else stream = co_await open_first_hop(step);

  const std::string host = step.host();
  const std::uint16_t port = step.config->port;
  auto home = options.env->get("HOME");
  // An unset or empty HOME counts as no home: there is then no known_hosts path, and the verifier
  // is told so.
  const bool has_home = home && !home->empty();

  std::shared_ptr<SshConnection> connection;
  std::shared_ptr<HostKeyVerifier> verifier;
  // Errors from starting the connection are reported as handshake failures.
  try {
    ConnectionOptions settings;
    settings.host = host;
    settings.port = port;
    settings.username = step.config->username;
    settings.hop = step.hop;
    settings.total = step.total;
    settings.keepalive_interval = keepalive;
    settings.max_unanswered_keepalives = kMaxUnansweredKeepalives;
    settings.disconnect = step.disconnect;
    settings.rekey_bytes = options.tuning.rekey_bytes.value_or(kRekeyBytes);
    settings.tuning = options.tuning;
    // With a pinned key, the pinned algorithm leads the preference and libssh must not reorder it
    // by known_hosts; without one, libssh prefers the types known_hosts lists for the host.
    auto pinned = pinned_host_key(*store, host_port_key(host, port));
    if (pinned) {
      settings.host_key_algorithms = host_key_preference(pinned->algorithm);
      // /dev/null reads as empty, so libssh finds no known_hosts entries to reorder the pinned
      // preference by.
      settings.known_hosts_file = "/dev/null";
    } else if (has_home) {
      settings.known_hosts_file = *home + "/.ssh/known_hosts";
    }
    // The previous connection moves into the new one, so each connection keeps the ones before it
    // alive.
    connection = SshConnection::start(std::move(stream), std::move(settings), std::move(previous));
    verifier = std::make_shared<HostKeyVerifier>(host, port, step.hop, step.total, store, has_home);
  } catch (const core::Error& e) {
    step_failed(step, kStepHandshake, e.joined(": "));
  }

  step.report(SshRouteStage::Handshake);
  std::optional<std::optional<models::HostKeyChallenge>> verified;
  try {
    // The handshake and the host-key check share a single step.timeout.
    verified = co_await within(step.timeout, handshake_and_verify(step, *connection, verifier));
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;
    step_failed(step, kStepHandshake, e.what());
  } catch (const core::Error& e) {
    step_failed(step, kStepHandshake, e.joined(": "));
  }
  if (!verified) step_timed_out(step, kStepHandshake);
  // An unknown or changed key ends the whole connect with the challenge; nothing is authenticated.
  if (*verified) throw_challenge(**verified);

  // Authentication runs under its own limit rather than step.timeout, and mark_authenticated
  // follows only after it succeeds.
  co_await authenticate_hop(*connection, step, options);
  step.report(SshRouteStage::Authenticated);
  connection->mark_authenticated();
  co_return connection;
}

}  // namespace

void validate_ssh_route(const models::ResolvedConnectConfig& route) {
  // The count is checked first: a route with nine jump hosts fails before any hop's profile is
  // examined.
  if (route.jump_hosts.size() > kMaxJumpHosts)
    throw core::Error("SSH route supports up to " + std::to_string(kMaxJumpHosts) + " jump hosts");
  for (const auto& hop : route.jump_hosts)
    if (!hop.jump_hosts.empty()) throw core::Error("SSH jump hosts must be resolved before connecting");
  auto check = [](const models::ResolvedConnectConfig& hop) {
    if (hop.protocol != models::HostProtocol::Ssh) throw core::Error("SSH route requires an SSH profile at every hop");
    // Trimming makes a host or username made only of whitespace count as missing.
    if (core::trim(hop.host).empty() || hop.port == 0 || core::trim(hop.username).empty())
      throw core::Error("SSH route requires a host, port and username at every hop");
    // Host and user name reach the resolver and libssh as C strings; a NUL would cut them short.
    core::check_text(hop.host, core::TextUse::ProtocolArg, "Host", models::kMaxHostNameBytes);
    core::check_text(hop.username, core::TextUse::ProtocolArg, "Username", models::kMaxUserNameBytes);
    if (hop.private_key_path) core::check_text(*hop.private_key_path, core::TextUse::Path, "Private key path");
  };
  // Jump hosts are checked in order, and the target last.
  for (const auto& hop : route.jump_hosts) check(hop);
  check(route);
}

asio::awaitable<std::vector<tcp::endpoint>> resolve_hop_address(const RouteStep& step) {
  std::string host = step.host();
  std::string port = std::to_string(step.config->port);
  // getaddrinfo cannot be interrupted: it runs on a thread of its own, and a caller that stops
  // waiting (time-out, cancellation) leaves it to finish and drop its answer.
  std::function<void(detail::CompletionPtr<std::vector<tcp::endpoint>>)> start =
      [host, port](detail::CompletionPtr<std::vector<tcp::endpoint>> done) {
        // host, port and the completion are copied into the detached thread, so they outlive a
        // caller that has stopped waiting.
        std::thread([host, port, done] {
          addrinfo hints{};
          hints.ai_family = AF_UNSPEC;
          hints.ai_socktype = SOCK_STREAM;
          // AI_ADDRCONFIG returns only the address families the local system has configured.
          hints.ai_flags = AI_ADDRCONFIG;
          addrinfo* list = nullptr;
          int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
          if (rc != 0) {
            // With EAI_SYSTEM the cause is in errno, so the system category is used; every other
            // code stays in the resolver category.
            std::error_code error = rc == EAI_SYSTEM ? std::error_code(errno, std::system_category())
                                                     : std::error_code(rc, resolver_category());
            done->fail(std::make_exception_ptr(std::system_error(error)));
            return;
          }
          std::vector<tcp::endpoint> endpoints;
          for (addrinfo* a = list; a; a = a->ai_next) {
            // Families other than IPv4 and IPv6 are skipped; TCP endpoints cannot hold them.
            if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
            tcp::endpoint endpoint;
            // The raw sockaddr is copied into the endpoint, and resize() records its length.
            std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
            endpoint.resize(a->ai_addrlen);
            endpoints.push_back(endpoint);
          }
          ::freeaddrinfo(list);
          // A list that held only other families ends up here as kNoAddresses.
          if (endpoints.empty()) {
            done->fail(std::make_exception_ptr(
                std::system_error(std::error_code(ResolverCategory::kNoAddresses, resolver_category()))));
            return;
          }
          done->succeed(std::move(endpoints));
        }).detach();
      };
  co_return co_await detail::await_completion<std::vector<tcp::endpoint>>(std::move(start));
}

asio::awaitable<void> authenticate_hop(SshConnection& connection, const RouteStep& step, const RouteOptions& options) {
  step.report(SshRouteStage::Authentication);
  AuthSettings settings;
  settings.env = options.env;
  // The prompt limit changes only when the tuning sets it; otherwise AuthSettings keeps its own
  // value.
  if (options.tuning.prompt_timeout) settings.prompt_timeout = *options.tuning.prompt_timeout;
  bool done = false;
  try {
    // done stays false when the authentication limit expires first, and that is reported as a
    // time-out.
    done = co_await within(options.tuning.authentication_timeout.value_or(kAuthenticationTimeout),
                           authenticate(connection, step, settings));
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;
    step_failed(step, kStepAuthentication, e.what());
  } catch (const core::Error& e) {
    step_failed(step, kStepAuthentication, e.joined(": "));
  }
  if (!done) step_timed_out(step, kStepAuthentication);
}

namespace {

asio::awaitable<std::shared_ptr<SshConnection>> connect_route_on_strand(
    models::ResolvedConnectConfig route, std::shared_ptr<RouteStore> store, ProgressSink progress,
    std::shared_ptr<AuthPrompter> prompts, std::shared_ptr<DisconnectSlot> disconnect,
    RouteOptions options) {
  models::SshPreferences preferences = store->ssh_preferences();
  // The same per-step limit applies to every stage of every hop except authentication.
  const std::chrono::seconds timeout(preferences.connect_timeout_seconds);
  const std::chrono::milliseconds keepalive =
      options.tuning.keepalive_interval.value_or(std::chrono::seconds(preferences.keepalive_seconds));

  // Pointers into route, which lives in this coroutine frame for the whole loop: jump hosts in
  // order, then the target.
  std::vector<const models::ResolvedConnectConfig*> hops;
  for (const auto& jump : route.jump_hosts) hops.push_back(&jump);
  hops.push_back(&route);

  std::shared_ptr<SshConnection> current;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    RouteStep step;
    // Hops are numbered from 1; with two jump hosts the steps are 1/3, 2/3 and the target 3/3.
    step.hop = i + 1;
    step.total = hops.size();
    // When the sink converts to false, the step gets a null progress pointer.
    step.progress = progress ? &progress : nullptr;
    step.prompts = prompts;
    step.disconnect = disconnect;
    step.config = hops[i];
    step.timeout = timeout;
    // On failure the earlier hops go with `current`: every connection opened so far is released.
    current = co_await connect_hop(step, store, std::move(current), keepalive, options);
  }
  co_return current;
}

}  // namespace

asio::awaitable<std::shared_ptr<SshConnection>> connect_ssh_route(
    models::ResolvedConnectConfig route, std::shared_ptr<RouteStore> store, ProgressSink progress,
    std::shared_ptr<AuthPrompter> prompts, std::shared_ptr<DisconnectSlot> disconnect,
    RouteOptions options) {
  // An invalid route throws here, before any strand, thread or socket is created.
  validate_ssh_route(route);
  // The whole connect runs on one strand, whatever executor the caller has: its races against
  // time-outs and cancellation must not run on two threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto body = connect_route_on_strand(std::move(route), std::move(store), std::move(progress), std::move(prompts),
                                      std::move(disconnect), std::move(options));
  // The body runs entirely on the strand, and this coroutine waits for its connection or its
  // exception.
  co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace ssh
