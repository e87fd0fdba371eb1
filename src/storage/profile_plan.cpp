/*
 * Decides what importing candidate profiles would do to the saved SSH hosts, then does it.
 * plan_file_profiles only reads: it groups saved hosts and candidates by ASCII lower-cased label
 * and gives each candidate a status. import_file_profiles runs the same plan again inside an
 * immediate transaction and saves only the Ready rows, and only when the new plan equals the
 * statuses the preview showed.
 */
#include "storage/profile_plan.h"

#include <deque>
#include <map>
#include <set>

#include "core/error.h"
#include "core/text.h"
#include "storage/hosts.h"
#include "storage/proxy_jump.h"

namespace storage {

namespace {

// Label and every other field are ignored here; the host is compared ignoring ASCII case, while
// port, username and proxy_jump must match exactly.
template <class A, class B>
bool same_connection(const A& a, const B& b) {
  return core::equals_ascii_ci(a.host, b.host) && a.port == b.port && a.username == b.username &&
         a.proxy_jump == b.proxy_jump;
}

}  // namespace

std::vector<FileProfileStatus> plan_file_profiles(const std::vector<models::SaveHostPayload>& profiles,
                                                  const std::vector<models::HostEntry>& saved) {
  // Only SSH hosts are grouped, so a saved host of another protocol never blocks or matches a
  // label.
  std::map<std::string, std::vector<const models::HostEntry*>> saved_by_label;
  for (const auto& h : saved)
    if (h.protocol == models::HostProtocol::Ssh) saved_by_label[core::ascii_lower(h.label)].push_back(&h);
  // A label that two saved SSH hosts share is ambiguous, so it is blocked before any candidate is
  // looked at.
  std::set<std::string> blocked;
  for (const auto& [key, hosts] : saved_by_label)
    if (hosts.size() > 1) blocked.insert(key);

  // Conflict is applied only at the end, by key, so it overrides any Existing set while scanning.
  std::vector<FileProfileStatus> status(profiles.size(), FileProfileStatus::Ready);
  std::vector<std::string> keys;
  std::map<std::string, const models::SaveHostPayload*> first_with_key;
  std::map<std::string, std::set<std::string>> users_of;  // jump host -> labels routed through it
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto& p = profiles[i];
    std::string key = core::ascii_lower(p.label);
    keys.push_back(key);
    if (auto it = saved_by_label.find(key); it != saved_by_label.end()) {
      if (it->second.size() == 1 && same_connection(p, *it->second.front())) status[i] = FileProfileStatus::Existing;
      else blocked.insert(key);
    }
    // A later row with the same key and the same connection as the first one is a harmless repeat
    // (Existing); a different connection blocks the key, and with it the first row too.
    if (auto [it, fresh] = first_with_key.emplace(key, &p); !fresh) {
      if (same_connection(p, *it->second)) status[i] = FileProfileStatus::Existing;
      else blocked.insert(key);
    }
    // Hop hosts are stored lower-cased so they can be matched against blocked label keys; a
    // ProxyJump that fails to parse blocks the row's own label.
    if (p.proxy_jump) {
      try {
        for (const auto& target : parse_proxy_jump(*p.proxy_jump)) users_of[core::ascii_lower(target.host)].insert(key);
      } catch (const core::Error&) {
        blocked.insert(key);
      }
    }
  }
  // A row that jumps through a blocked label cannot be trusted either, however many hops away.
  std::deque<std::string> queue(blocked.begin(), blocked.end());
  // Breadth-first spread: if c jumps via b and b jumps via a, blocking a blocks b, then c.
  // insert().second queues each label once, so cyclic routes end.
  while (!queue.empty()) {
    std::string key = std::move(queue.front());
    queue.pop_front();
    for (const auto& user : users_of[key])
      if (blocked.insert(user).second) queue.push_back(user);
  }
  for (std::size_t i = 0; i < profiles.size(); ++i)
    if (blocked.count(keys[i])) status[i] = FileProfileStatus::Conflict;
  return status;
}

}  // namespace storage

// An element-wise vector comparison, so a previewed list of another length also fails; after it
// passes, previewed[i] is in range for every profile.
std::size_t storage::HostStore::import_file_profiles(const std::vector<models::SaveHostPayload>& profiles,
                                            const std::vector<storage::FileProfileStatus>& previewed) {
  return with_connection([&](storage::Connection& conn) {
    // The immediate transaction takes the write lock before the hosts are read, so no other writer
    // can change them between the plan and the saves.
    storage::Transaction tx(conn, storage::Transaction::Kind::Immediate);
    // Planned again inside the transaction, so nothing saved since the preview is overwritten or
    // duplicated behind the user's back.
    if (storage::plan_file_profiles(profiles, list_hosts_from(conn)) != previewed)
      throw core::Error(storage::kSavedHostsChanged);
    std::size_t saved = 0;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      if (previewed[i] != storage::FileProfileStatus::Ready) continue;
      save_host_to(conn, profiles[i]);
      ++saved;
    }
    // If a save throws first, the Transaction destructor rolls back and nothing from this call is
    // kept.
    tx.commit();
    return saved;
  });
}
