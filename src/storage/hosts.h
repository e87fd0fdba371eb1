#pragma once
// The host store: the single owner of hosts.db (hosts, folders, trusted host keys, SSH
// preferences) and of the vault key its secrets are sealed with. One connection behind one mutex;
// every operation holds it from its first statement to its last. The mutex is innermost: nothing
// here takes another lock or calls out while holding it. A holder that ends with anything but a
// core::Error (a bug) poisons the store, and every later operation fails with "DB mutex poisoned".
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "models/connect_config.h"
#include "models/hosts.h"
#include "models/ssh_preferences.h"
#include "ssh/route_store.h"
#include "storage/profile_plan.h"
#include "storage/sqlite.h"
#include "storage/vault.h"

namespace storage {

// The clock, random source and environment the store uses; the real ones unless a test pins them.
struct StoreDeps {
  core::Clock* clock = &core::system_clock();
  core::Random* random = &core::system_random();
  const core::Environment* env = &core::process_environment();
};

inline constexpr const char* kPoisonedMessage = "DB mutex poisoned";
inline constexpr const char* kFolderNameEmpty = "Folder name cannot be empty";
// Folder names, labels and groups are shown in one line of the host list; nothing needs more.
inline constexpr std::size_t kMaxNameBytes = 512;
inline constexpr const char* kHostNotFound = "Host not found";
inline constexpr const char* kNoRows = "Query returned no rows";

// The SSH interval choices; anything else is refused on save and read back as the default.
inline constexpr std::uint16_t kAllowedSshIntervals[] = {10, 15, 30, 60};
inline constexpr std::uint16_t kDefaultSshInterval = 15;
inline constexpr const char* kInvalidSshInterval = "Choose 10, 15, 30, or 60 seconds for SSH intervals";
// Fails with kInvalidSshInterval unless both values are allowed (keepalive checked first).
models::SshPreferences validate_ssh_preferences(std::uint16_t keepalive_seconds, std::uint16_t connect_timeout_seconds);

// The statement behind list_hosts (and its JSON text): every host, ordered by group, then label.
extern const char* const kListHostsSql;
// The lookup of a jump target among the saved SSH hosts by label (ASCII case ignored), at most two
// ids.
extern const char* const kJumpAliasSql;

class HostStore final : public ssh::RouteStore {
 public:
  // Loads or creates the vault key (creating the data directory), then opens hosts.db, creates
  // its tables and brings an older hosts table up to date, all in one immediate transaction. A
  // file whose hosts table is unusable is refused and left exactly as it was.
  static std::shared_ptr<HostStore> open(const std::filesystem::path& data_dir, storage::StoreDeps deps = {});

  HostStore(const HostStore&) = delete;
  HostStore& operator=(const HostStore&) = delete;

  // Hosts and folders.
  std::vector<models::HostEntry> list_hosts();
  // The same list as the compact JSON text of its records, written straight from the rows: the
  // command's answer, without a value per field (a library of 100,000 hosts is 35 MiB of text).
  std::string list_hosts_json();
  models::HostEntry save_host(const models::SaveHostPayload& payload);
  void delete_host(const std::string& id);
  models::HostEntry duplicate_host(const std::string& id);
  std::vector<models::FolderEntry> list_folders();
  models::FolderEntry create_folder(std::string_view name, const std::optional<std::string>& parent_id);
  void rename_folder(const std::string& id, std::string_view name);
  void delete_folder(const std::string& id);
  void move_host_to_folder(const std::string& host_id, const std::optional<std::string>& folder_id);
  void touch_last_connected(const std::string& host_id);

  // Saves the hosts read from the user's own OpenSSH configuration, all or none, in one
  // immediate transaction. A payload matching a saved SSH host (label and address ignoring ASCII
  // case, same user and port) is not saved again; such a host from an earlier import that has no
  // ProxyJump takes the payload's. Returns the new and the updated hosts, in payload order.
  std::vector<models::HostEntry> import_ssh_profiles(const std::vector<models::SaveHostPayload>& payloads);
  // Saves the ready rows of a confirmed profile preview, all or none, after planning them again in
  // the same immediate transaction; fails with kSavedHostsChanged when the plan moved.
  std::size_t import_file_profiles(const std::vector<models::SaveHostPayload>& profiles,
                                   const std::vector<storage::FileProfileStatus>& previewed);

  // A saved host as a connect target with decrypted secrets and its jump route.
  models::ResolvedConnectConfig resolve_connect_config(const std::string& host_id);
  // The host's own decrypted password and passphrase (none for keyboard-interactive hosts), without
  // resolving its jump route: a route that cannot be resolved does not hide them.
  models::HostSecrets read_host_secrets(const std::string& host_id);

  // Trusted host keys: one pinned fingerprint per endpoint text, never replaced silently.
  std::optional<std::string> check_host_key(const std::string& host_port) override;
  std::optional<ssh::PinnedHostKey> pinned_host_key(const std::string& host_port) override;
  void trust_host_key(const std::string& host_port, const std::string& algorithm,
                      const std::string& fingerprint) override;
  void remove_trusted_host_key(const std::string& host_port);

  // SSH preferences: 15 and 15 until saved, and for a stored value outside the allowed list.
  models::SshPreferences ssh_preferences() override;
  models::SshPreferences save_ssh_preferences(const models::SshPreferences& preferences);

  // The assistant's API keys, one per provider, kept encrypted with the vault key. The key is
  // never handed back to the interface: only the chat request reads it.
  void save_ai_api_key(const std::string& provider_id, std::string_view api_key);
  void clear_ai_api_key(const std::string& provider_id);
  std::optional<core::SecretString> read_ai_api_key(const std::string& provider_id);

  // Runs fn(connection) under the store's lock: for the bulk imports, which run list_hosts_from
  // and save_host_to inside a transaction of their own. fn must not call other store operations.
  template <class F>
  decltype(auto) with_connection(F&& fn);

  // The same operations on a connection whose lock the caller already holds.
  static std::vector<models::HostEntry> list_hosts_from(storage::Connection& conn);
  static std::string list_hosts_json_from(storage::Connection& conn, std::size_t size_hint = 0);
  models::HostEntry save_host_to(storage::Connection& conn, const models::SaveHostPayload& payload);
  static std::optional<std::string> trusted_fingerprint(storage::Connection& conn, const std::string& host_port);

 private:
  HostStore(storage::Connection conn, storage::VaultKey key, storage::StoreDeps deps)
      : conn_(std::move(conn)), key_(std::move(key)), deps_(deps) {}

  std::string now_text() const;

  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::size_t last_listing_bytes_ = 0;  // guarded by mutex_: the size of the last listing's JSON text
  storage::Connection conn_;
  const storage::VaultKey key_;
  const storage::StoreDeps deps_;
};

template <class F>
decltype(auto) HostStore::with_connection(F&& fn) {
  std::lock_guard lock(mutex_);
  if (poisoned_) throw core::Error(storage::kPoisonedMessage);
  try {
    return fn(conn_);
  } catch (const core::Error&) {
    throw;
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

}  // namespace storage
