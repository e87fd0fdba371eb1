// The trust store: one pinned host-key fingerprint per endpoint text. A pin is never replaced
// silently; pinning a different key is refused until the pin is removed explicitly.
#include "core/checked_text.h"
#include "core/text.h"
#include "storage/hosts.h"

using storage::Connection;

std::optional<std::string> storage::HostStore::trusted_fingerprint(Connection& conn, const std::string& host_port) {
  auto q = conn.prepare("SELECT fingerprint FROM trusted_host_keys WHERE host_port = ?1");
  q.bind(1, host_port);
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

std::optional<std::string> storage::HostStore::check_host_key(const std::string& host_port) {
  return with_connection([&](Connection& conn) { return trusted_fingerprint(conn, host_port); });
}

std::optional<ssh::PinnedHostKey> storage::HostStore::pinned_host_key(const std::string& host_port) {
  return with_connection([&](Connection& conn) -> std::optional<ssh::PinnedHostKey> {
    auto q = conn.prepare("SELECT algorithm, fingerprint FROM trusted_host_keys WHERE host_port = ?1");
    q.bind(1, host_port);
    if (!q.step()) return std::nullopt;
    return ssh::PinnedHostKey{q.text(0), q.text(1)};
  });
}

void storage::HostStore::trust_host_key(const std::string& host_port, const std::string& algorithm,
                               const std::string& fingerprint) {
  // The interface passes back what a host-key challenge showed; anything else is refused before
  // it is stored.
  core::check_text(host_port, core::TextUse::ProtocolArg, "Host and port", models::kMaxHostNameBytes + 8);
  core::check_text(algorithm, core::TextUse::ProtocolArg, "Host key algorithm", storage::kMaxNameBytes);
  core::check_text(fingerprint, core::TextUse::ProtocolArg, "Fingerprint", storage::kMaxNameBytes);
  const std::string now = now_text();
  with_connection([&](Connection& conn) {
    // Immediate: the read and the insert hold the write lock together, so two pins of different
    // keys for one endpoint cannot both succeed, in this process or another.
    storage::Transaction tx(conn, storage::Transaction::Kind::Immediate);
    auto pinned = trusted_fingerprint(conn, host_port);
    if (!pinned) {
      auto q = conn.prepare(
          "INSERT INTO trusted_host_keys (host_port, algorithm, fingerprint, trusted_at)\n"
          "                 VALUES (?1, ?2, ?3, ?4)");
      q.bind(1, host_port).bind(2, algorithm).bind(3, fingerprint).bind(4, now);
      q.run();
    } else if (*pinned != fingerprint) {
      throw core::Error("Host key already pinned for " + core::shortened(host_port) + " (" + *pinned +
                        "). Reset the trusted key explicitly before replacing it.");
    }
    tx.commit();
  });
}

void storage::HostStore::remove_trusted_host_key(const std::string& host_port) {
  with_connection([&](Connection& conn) {
    auto q = conn.prepare("DELETE FROM trusted_host_keys WHERE host_port = ?1");
    q.bind(1, host_port);
    q.run();
  });
}
