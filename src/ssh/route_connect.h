#pragma once
// connect_ssh_route: one authenticated SSH connection to a target through up to eight jump hosts.
//
// The first hop is reached by name resolution and TCP; every further hop through a direct-tcpip
// tunnel of the hop before it. On every hop: the handshake, the host-key check (ssh/host_keys.h),
// then authentication (ssh/auth.h, 120 s). Each stage is reported ("dns", "tcp" or "tunnel",
// "handshake", "hostKey", "authentication", "authenticated") with its hop and the route's total,
// and every failure names its hop and step: "SSH hop {}/{} ({}): {step} timed out" or
// "... {step} failed: {cause}". Name-resolution and TCP failures that may pass on a retry carry the
// kind "TransientSshConnect"; an unknown or changed host key ends the connect with
// "HOST_KEY_CHALLENGE:" and the challenge's JSON (kind "HostKeyChallenge", the JSON as payload).
//
// Cancellation (the attempt's, or any outer `||`) is honoured at every step: the connect then ends
// with operation_aborted and releases everything it opened, connections of earlier hops included.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/env.h"
#include "models/connect_config.h"
#include "ssh/connection.h"
#include "ssh/route_step.h"
#include "ssh/route_store.h"
#include "ssh/tuning.h"

namespace ssh {

inline constexpr std::size_t kMaxJumpHosts = 8;
inline constexpr std::chrono::seconds kAuthenticationTimeout{120};
inline constexpr const char* kTransientKind = "TransientSshConnect";
inline constexpr const char* kChallengeKind = "HostKeyChallenge";
inline constexpr const char* kChallengePrefix = "HOST_KEY_CHALLENGE:";

inline constexpr const char* kStepDns = "DNS resolution";
inline constexpr const char* kStepTcp = "TCP connection";
inline constexpr const char* kStepTunnel = "Connection from the previous SSH hop";
inline constexpr const char* kStepHandshake = "SSH handshake and host verification";
inline constexpr const char* kStepAuthentication = "SSH authentication";

// What a test may change; the application passes the defaults.
struct RouteOptions {
  const core::Environment* env = &core::process_environment();  // HOME, SSH_AUTH_SOCK
  SshTuning tuning;
};

// The route's checks, before anything is sent: at most 8 jump hosts, none with jump hosts of its
// own, and an SSH profile with host, port and user at every hop.
void validate_ssh_route(const models::ResolvedConnectConfig& route);

// The operating system's addresses for the hop's bracket-free host and port, in its order.
asio::awaitable<std::vector<asio::ip::tcp::endpoint>> resolve_hop_address(const RouteStep& step);

// Reports "authentication", then authenticates under 120 s (or the test's limit).
asio::awaitable<void> authenticate_hop(SshConnection& connection, const RouteStep& step, const RouteOptions& options);

// Connects the route. `progress` may be empty, `prompts` and `disconnect` null. Returns the target's
// connection (the last hop), authenticated, holding every earlier hop.
asio::awaitable<std::shared_ptr<SshConnection>> connect_ssh_route(
    models::ResolvedConnectConfig route, std::shared_ptr<RouteStore> store, ProgressSink progress,
    std::shared_ptr<AuthPrompter> prompts, std::shared_ptr<DisconnectSlot> disconnect,
    RouteOptions options = {});

}  // namespace ssh
