#include "session/manager.h"

#include <functional>
#include <vector>

#include "core/uuid.h"
#include "session/local_pty.h"

namespace session {


// Sharded so that lookups of different sessions do not meet on one lock. Every operation holds
// one shard's lock only for the lookup, copy, insertion or removal itself; dropping a removed
// session (which fires its stop and closed signals) happens after the lock is released.
struct SessionManager::Table {
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<ManagedSession>> sessions;
  };
  std::array<Shard, kShards> shards;

  Shard& shard(const std::string& id) { return shards[std::hash<std::string>{}(id) % kShards]; }
  const Shard& shard(const std::string& id) const { return shards[std::hash<std::string>{}(id) % kShards]; }

  std::shared_ptr<ManagedSession> find(const std::string& id) const {
    const auto& s = shard(id);
    std::shared_lock lock(s.mutex);
    auto it = s.sessions.find(id);
    return it == s.sessions.end() ? nullptr : it->second;
  }

  std::shared_ptr<ManagedSession> take(const std::string& id) {
    auto& s = shard(id);
    std::unique_lock lock(s.mutex);
    auto it = s.sessions.find(id);
    if (it == s.sessions.end()) return nullptr;
    auto found = std::move(it->second);
    s.sessions.erase(it);
    return found;
  }
};

SessionManager::SessionManager() : table_(std::make_shared<Table>()) {}

std::string SessionManager::register_session(session::SessionParts parts) {
  std::string id = core::new_id();
  auto entry = std::make_shared<ManagedSession>(
      ManagedSession{std::move(parts.ssh), std::move(parts.control), std::move(parts.shutdown), {}});
  std::shared_ptr<ManagedSession> replaced;
  {
    auto& s = table_->shard(id);
    std::unique_lock lock(s.mutex);
    auto& slot = s.sessions[id];
    replaced = std::exchange(slot, std::move(entry));
  }
  replaced.reset();
  // The reaper: once the task has finished, the id leaves the table (unless the table is gone).
  // Armed after the insertion, so a task that already ended removes its entry at once.
  std::weak_ptr<Table> weak = table_;
  parts.task.on_fire([weak, id] {
    if (auto table = weak.lock()) table->take(id);
  });
  return id;
}

std::string SessionManager::create_local_session(core::Runtime& runtime, std::uint32_t cols, std::uint32_t rows,
                                                 const std::optional<std::string>& cwd, bridge::Channel channel) {
  return register_session(session::spawn_local_pty(runtime, cols, rows, cwd, std::move(channel)));
}

std::optional<session::SshSession> SessionManager::get_ssh_session(
    const std::string& id, const std::optional<std::string>& host_id,
    const std::optional<models::QuickConnectConfig>& quick) const {
  auto entry = table_->find(id);
  if (!entry || !entry->ssh) return std::nullopt;
  const auto& ssh = *entry->ssh;
  if (host_id) {
    if (!ssh.host_id || *ssh.host_id != *host_id) return std::nullopt;
  } else if (quick) {
    if (ssh.host_id || quick->protocol != models::HostProtocol::Ssh || ssh.host != quick->host ||
        ssh.port != quick->port || ssh.username != quick->username)
      return std::nullopt;
  }
  if (!entry->control.is_open() || !ssh.transport_open()) return std::nullopt;
  return ssh;
}

std::optional<session::SshLease> SessionManager::lease_ssh_session(const std::string& id) const {
  auto entry = table_->find(id);
  if (!entry || !entry->ssh) return std::nullopt;
  if (!entry->control.is_open() || !entry->ssh->transport_open()) return std::nullopt;
  return session::SshLease{*entry->ssh, entry->closed.subscribe()};
}

std::optional<session::ControlSender> SessionManager::control(const std::string& id) const {
  auto entry = table_->find(id);
  if (!entry) return std::nullopt;
  return entry->control;
}

std::shared_ptr<ManagedSession> SessionManager::remove(const std::string& id) { return table_->take(id); }

void SessionManager::stop_all() {
  std::vector<std::shared_ptr<ManagedSession>> all;
  for (auto& s : table_->shards) {
    std::shared_lock lock(s.mutex);
    for (const auto& [id, entry] : s.sessions) all.push_back(entry);
  }
  // Sent outside the locks: a stop can wake work that looks the table up.
  for (auto& entry : all) entry->shutdown.send();
}

std::size_t SessionManager::size() const {
  std::size_t n = 0;
  for (const auto& s : table_->shards) {
    std::shared_lock lock(s.mutex);
    n += s.sessions.size();
  }
  return n;
}

}  // namespace session
