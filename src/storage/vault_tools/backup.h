#pragma once
// Export and import of the encrypted backup: the whole library (folders, hosts and their secrets)
// sealed into one file the user picks, and merged back from one. Blocking: run on the pool.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/channel.h"
#include "core/env.h"
#include "models/services.h"
#include "storage/hosts.h"
#include "storage/vault_tools/backup_file.h"

namespace vault_tools {

inline constexpr std::uint64_t kMaxBackupFileBytes = 8u << 20;
inline constexpr const char* kBackupFilterName = "Tarnwick Encrypted Backup";
inline constexpr const char* kBackupFileName = "tarnwick-vault-backup.json";

using bridge::PickFiles;

// The library as a payload: folders parents-first, every host with its own secrets. A secret that
// cannot be decrypted fails the whole export rather than leaving it out.
BackupPayload collect_backup(storage::HostStore& store);
// Merges a payload into the library: folders reused by exact name or created, hosts skipped when
// one with the same address, port, user and protocol is there, saved otherwise.
models::BackupImportSummary merge_backup(storage::HostStore& store, const BackupPayload& payload);

// Writes through a hidden staged file beside the destination (0600, flushed, renamed into place),
// so an existing backup is replaced whole or not at all.
void write_backup_file(const std::string& path, std::string_view text);
// Opens first, then checks the open file: a regular file of at most the cap, valid UTF-8.
std::string read_backup_file(const std::string& path);

// The two commands' work after the main-window check: false / none when the dialog was cancelled.
bool export_backup(storage::HostStore& store, std::string_view passphrase, const PickFiles& pick,
                   core::Random& random = core::system_random());
std::optional<models::BackupImportSummary> import_backup(storage::HostStore& store, std::string_view passphrase,
                                                         const PickFiles& pick);

}  // namespace vault_tools
