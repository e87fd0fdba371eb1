/*
 * Checks a hop's server host key against the route store's pinned fingerprint, falling back to the
 * user's known_hosts file. The result is acceptance, a pin-and-accept, or a HostKeyChallenge for
 * the user. HostKeyVerifier::check gathers the presented key with presented_identity and the pin
 * from the store. It hands both to decide_host_key, which calls lookup_known_hosts lazily only
 * when nothing is pinned. Only the PinAndAccept verdict writes to the store. Store failures and
 * unreadable known_hosts surface as core::Error with context naming the endpoint.
 */
#include "ssh/host_keys.h"

#include <vector>

#include "core/error.h"
#include "ssh/libssh_handles.h"

namespace ssh {

namespace {

core::Error wrap(const std::exception& cause, std::string outer) {
  // A core::Error cause is copied so its existing context chain survives under the new outer
  // message. Any other exception contributes only its what() text.
  if (auto* chain = dynamic_cast<const core::Error*>(&cause)) return core::Error(*chain).context(std::move(outer));
  return core::Error(cause.what()).context(std::move(outer));
}

models::HostKeyChallenge challenge(std::string status, const std::string& host_port, const HostKeyIdentity& presented,
                                   std::optional<std::string> expected, std::uint64_t hop, std::uint64_t total) {
  models::HostKeyChallenge c;
  c.status = std::move(status);
  c.host_port = host_port;
  c.algorithm = presented.algorithm;
  c.fingerprint = presented.fingerprint;
  c.expected_fingerprint = std::move(expected);
  c.hop = hop;
  c.total = total;
  return c;
}

// Empty entries are dropped, so "a,,b," gives {"a","b"} and "" gives an empty list. The loop ends
// once start passes the end.
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    if (comma > start) out.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string host_port_key(std::string_view host, std::uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

HostKeyVerdict decide_host_key(const std::optional<std::string>& pinned, const HostKeyIdentity& presented,
                               const std::function<KnownHostsLookup()>& known_hosts, const std::string& host_port,
                               std::uint64_t hop, std::uint64_t total) {
  HostKeyVerdict verdict;
  if (pinned) {
    // Pins are compared by fingerprint alone; the known_hosts file is not read.
    if (*pinned == presented.fingerprint) return verdict;
    verdict.kind = HostKeyVerdict::Kind::Challenge;
    verdict.challenge = challenge("mismatch", host_port, presented, *pinned, hop, total);
    return verdict;
  }
  KnownHostsLookup lookup = known_hosts();
  switch (lookup.answer) {
    case KnownHostsAnswer::Match:
      verdict.kind = HostKeyVerdict::Kind::PinAndAccept;
      return verdict;
    case KnownHostsAnswer::Changed:
      verdict.kind = HostKeyVerdict::Kind::Challenge;
      // The expected value is the known_hosts label rather than a fingerprint, because the lookup
      // does not report which key the file holds.
      verdict.challenge = challenge("mismatch", host_port, presented, std::string(kKnownHostsExpected), hop, total);
      return verdict;
    case KnownHostsAnswer::NotFound:
    case KnownHostsAnswer::NoHome:
      verdict.kind = HostKeyVerdict::Kind::Challenge;
      verdict.challenge = challenge("unknown", host_port, presented, std::nullopt, hop, total);
      return verdict;
    case KnownHostsAnswer::Failed:
      break;
  }
  // Only Failed reaches this point. An empty failure text becomes "unknown error" so the message
  // never ends bare.
  throw core::Error(lookup.failure.empty() ? "unknown error" : lookup.failure).context("Failed to read OpenSSH known_hosts");
}

std::string host_key_preference(std::string_view pinned_algorithm) {
  std::vector<std::string> first;
  // An ssh-rsa pin is expanded to its SHA-2 signature names. Example: "ssh-rsa" gives
  // "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,…", and the defaults then skip the two names already
  // listed. An empty algorithm yields libssh's defaults unchanged.
  if (pinned_algorithm == "ssh-rsa") first = {"rsa-sha2-512", "rsa-sha2-256"};
  else if (!pinned_algorithm.empty()) first = {std::string(pinned_algorithm)};
  std::vector<std::string> order = first;
  for (auto& name : split_list(kDefaultHostKeyAlgorithms)) {
    bool seen = false;
    for (auto& o : order) seen = seen || o == name;
    if (!seen) order.push_back(name);
  }
  std::string out;
  for (auto& name : order) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

std::optional<PinnedHostKey> pinned_host_key(RouteStore& store, const std::string& host_port) {
  try {
    return store.pinned_host_key(host_port);
  } catch (const std::exception& e) {
    throw wrap(e, "Failed to read trusted SSH host key for " + host_port);
  }
}

// host_port_ is built from host_ after the move. This works because host_ is declared before
// host_port_ in the class.
HostKeyVerifier::HostKeyVerifier(std::string host, std::uint16_t port, std::uint64_t hop, std::uint64_t total,
                                 std::shared_ptr<RouteStore> store, bool has_home)
    : host_(std::move(host)),
      port_(port),
      host_port_(host_port_key(host_, port)),
      hop_(hop),
      total_(total),
      store_(std::move(store)),
      has_home_(has_home) {}

std::optional<models::HostKeyChallenge> HostKeyVerifier::check(ssh_session session) const {
  HostKeyIdentity presented = presented_identity(session);
  std::optional<std::string> pinned;
  try {
    pinned = store_->check_host_key(host_port_);
  } catch (const std::exception& e) {
    throw wrap(e, "Failed to read trusted SSH host key for " + host_port_);
  }
  auto verdict = decide_host_key(
      pinned, presented,
      [&]() -> KnownHostsLookup {
        if (!has_home_) return {KnownHostsAnswer::NoHome, {}};
        return lookup_known_hosts(session);
      },
      host_port_, hop_, total_);
  switch (verdict.kind) {
    case HostKeyVerdict::Kind::Accept:
      return std::nullopt;
    case HostKeyVerdict::Kind::PinAndAccept:
      try {
        // The fingerprint is saved here because known_hosts vouched for it. Later connects then
        // match the pin and no longer read the file.
        store_->trust_host_key(host_port_, presented.algorithm, presented.fingerprint);
      } catch (const std::exception& e) {
        throw wrap(e, "Failed to save trusted SSH host key for " + host_port_);
      }
      return std::nullopt;
    case HostKeyVerdict::Kind::Challenge:
      break;
  }
  return verdict.challenge;
}

HostKeyIdentity presented_identity(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || !raw)
    throw core::Error("The server presented no host key: " + session_error_text(session));
  // KeyPtr owns the key from here on, so each throw below still releases it.
  KeyPtr key(raw);
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK)
    throw core::Error("Could not compute the host key's fingerprint");
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  // The raw hash is released as soon as the text form exists, before the null check, so both paths
  // free it.
  ssh_clean_pubkey_hash(&hash);
  if (!text) throw core::Error("Could not compute the host key's fingerprint");
  HostKeyIdentity identity;
  identity.fingerprint = text;
  ssh_string_free_char(text);
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  identity.algorithm = type ? type : "unknown";
  return identity;
}

KnownHostsLookup lookup_known_hosts(ssh_session session) {
  ssh_knownhosts_entry* raw = nullptr;
  enum ssh_known_hosts_e state = ssh_session_get_known_hosts_entry(session, &raw);
  // The entry is wrapped even though it is never read, so whatever libssh returned through raw is
  // released.
  KnownHostsEntryPtr entry(raw);
  switch (state) {
    case SSH_KNOWN_HOSTS_OK:
      return {KnownHostsAnswer::Match, {}};
    case SSH_KNOWN_HOSTS_CHANGED:
      return {KnownHostsAnswer::Changed, {}};
    case SSH_KNOWN_HOSTS_OTHER:
      // Only keys of other types are listed: nothing contradicts this key, so the user decides as
      // for an unknown host.
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      return {KnownHostsAnswer::NotFound, {}};
    case SSH_KNOWN_HOSTS_ERROR:
      break;
  }
  // Reached only for SSH_KNOWN_HOSTS_ERROR. The session's error text becomes the failure that
  // decide_host_key throws.
  return {KnownHostsAnswer::Failed, session_error_text(session)};
}

}  // namespace ssh
