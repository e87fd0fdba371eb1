/*
 * Merges host payloads from SSH configuration imports into the store within one immediate
 * transaction. A payload with no matching saved SSH host is saved, and a matching host that an
 * earlier import created may gain a jump route. Only the hosts saved or updated here are returned.
 */
#include "core/text.h"
#include "storage/hosts.h"
#include "storage/ssh_config.h"

using models::HostEntry;
using storage::Connection;

std::vector<HostEntry> storage::HostStore::import_ssh_profiles(const std::vector<models::SaveHostPayload>& payloads) {
  return with_connection([&](Connection& conn) {
    storage::Transaction tx(conn, storage::Transaction::Kind::Immediate);
    // Newly saved rows join saved, so a second identical payload in the same list matches the
    // first and is not saved twice; labels and hosts compare case-insensitively, usernames and
    // ports exactly.
    std::vector<HostEntry> saved = list_hosts_from(conn);
    std::vector<HostEntry> result;
    for (const auto& p : payloads) {
      auto same = std::find_if(saved.begin(), saved.end(), [&](const HostEntry& h) {
        return h.protocol == models::HostProtocol::Ssh && core::equals_ascii_ci(h.label, p.label) &&
               core::equals_ascii_ci(h.host, p.host) && h.username == p.username && h.port == p.port;
      });
      if (same == saved.end()) {
        saved.push_back(save_host_to(conn, p));
        result.push_back(saved.back());
        continue;
      }
      // Only a host this import made itself learns a jump route it did not have before.
      if (same->group == storage::kSshConfigGroup && !same->proxy_jump && p.proxy_jump) {
        auto q = conn.prepare("UPDATE hosts SET proxy_jump = ?1, updated_at = ?2 WHERE id = ?3");
        q.bind(1, *p.proxy_jump).bind(2, now_text()).bind(3, same->id);
        q.run();
        same->proxy_jump = p.proxy_jump;
        result.push_back(*same);
      }
    }
    tx.commit();
    return result;
  });
}
