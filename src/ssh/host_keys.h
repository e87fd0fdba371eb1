#pragma once
// Host-key verification of one hop, after key exchange and before any authentication, on every
// hop and every connect. The trust store decides first (one pinned fingerprint per "host:port");
// a host it does not know falls back to the user's ~/.ssh/known_hosts, read and never written: a
// matching entry is pinned into the trust store and accepted. Anything else that needs the user
// becomes a HostKeyChallenge ("unknown" or "mismatch") for the route connect to return.
//
// libssh 0.10 cannot negotiate host certificates, so a server that also holds certificates is
// verified by its plain host key.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "models/hosts.h"
#include "ssh/route_store.h"

namespace ssh {

inline constexpr const char* kKnownHostsExpected = "~/.ssh/known_hosts entry";
// libssh 0.10's default host-key algorithms, in its order.
inline constexpr const char* kDefaultHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256";

// The trust-store key of an endpoint: host (no brackets, also for IPv6) ":" port.
std::string host_port_key(std::string_view host, std::uint16_t port);

struct HostKeyIdentity {
  std::string algorithm;    // as libssh names the key type, e.g. "ssh-ed25519"
  std::string fingerprint;  // "SHA256:" and the unpadded Base64 digest, as OpenSSH prints it
};

// What the user's known_hosts file says about the presented key.
enum class KnownHostsAnswer {
  Match,     // listed with this key
  Changed,   // listed with another key of the same type
  NotFound,  // not listed (or listed only with keys of other types), or no file
  NoHome,    // no home directory to look in
  Failed,    // the file could not be read
};
struct KnownHostsLookup {
  KnownHostsAnswer answer = KnownHostsAnswer::NotFound;
  std::string failure;  // Failed: the cause
};

struct HostKeyVerdict {
  enum class Kind { Accept, PinAndAccept, Challenge };
  Kind kind = Kind::Accept;
  models::HostKeyChallenge challenge;  // Kind::Challenge
};

// The decision table. known_hosts is asked only when nothing is pinned. Throws "Failed to read
// OpenSSH known_hosts" over the cause when the file cannot be read.
HostKeyVerdict decide_host_key(const std::optional<std::string>& pinned_fingerprint, const HostKeyIdentity& presented,
                               const std::function<KnownHostsLookup()>& known_hosts, const std::string& host_port,
                               std::uint64_t hop, std::uint64_t total);

// The host-key preference of a hop with a pinned key: the pinned algorithm's family first, then
// libssh's defaults, so a server with several key types presents the pinned one.
std::string host_key_preference(std::string_view pinned_algorithm);

// The pinned key of an endpoint with its algorithm. Throws "Failed to read trusted SSH host key
// for {}" over the store's error.
std::optional<PinnedHostKey> pinned_host_key(RouteStore& store, const std::string& host_port);

// The host-key check of one hop. Runs on the hop's I/O thread, right after key exchange.
class HostKeyVerifier {
 public:
  HostKeyVerifier(std::string host, std::uint16_t port, std::uint64_t hop, std::uint64_t total,
                  std::shared_ptr<RouteStore> store, bool has_home);

  const std::string& host_port() const { return host_port_; }

  // None when the key is accepted (pinned first when known_hosts vouched for it); the challenge
  // when the user must decide. Throws for store and known_hosts failures.
  std::optional<models::HostKeyChallenge> check(ssh_session session) const;

 private:
  std::string host_;
  std::uint16_t port_;
  std::string host_port_;
  std::uint64_t hop_;
  std::uint64_t total_;
  std::shared_ptr<RouteStore> store_;
  bool has_home_;
};

// The server's host key as presented in this session.
HostKeyIdentity presented_identity(ssh_session session);
// libssh's lookup of the presented key in the session's known_hosts file.
KnownHostsLookup lookup_known_hosts(ssh_session session);

}  // namespace ssh
