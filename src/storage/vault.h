#pragma once
// The vault: one random 256-bit key in vault.key beside hosts.db, and the AES-256-GCM blobs that
// stored passwords and passphrases become (12-byte nonce, ciphertext, 16-byte tag; no associated
// data). A key is created only when that cannot orphan a stored secret: an existing hosts.db must
// first pass a read-only check that it is intact and holds none.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/secure.h"

namespace storage {

class Connection;

inline constexpr std::size_t kVaultKeyLength = 32;
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;
inline constexpr const char* kVaultKeyFile = "vault.key";
inline constexpr const char* kHostsDbFile = "hosts.db";

// The kind tag of the errors that say the key itself is the problem (startup reason "vaultKey").
inline constexpr const char* kVaultStartupError = "VaultStartup";
inline constexpr const char* kMissingKeyMessage = "vault.key is missing for encrypted credentials";
inline constexpr const char* kInvalidKeyLengthMessage = "Invalid vault.key length";

// The 32 key bytes; wiped when dropped.
class VaultKey {
 public:
  explicit VaultKey(std::span<const std::uint8_t, kVaultKeyLength> bytes);
  VaultKey(const VaultKey&) = default;
  VaultKey& operator=(const VaultKey&) = default;
  ~VaultKey();
  const std::array<std::uint8_t, kVaultKeyLength>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kVaultKeyLength> bytes_;
};

// Creates the data directory (0700), then reads vault.key, or creates it when it is absent and
// verify_key_creation_is_safe passes. The new key is written to a hidden temporary file, flushed
// to disk and only then linked into place, so no crash leaves a short key behind and an existing
// key is never overwritten.
VaultKey load_or_create_key(const std::filesystem::path& data_dir, core::Random& random = core::system_random());

// Opens an existing hosts.db read-only and fails unless it is intact, has a usable (or no) hosts
// table, and holds no encrypted secret. Never writes.
void verify_key_creation_is_safe(const std::filesystem::path& hosts_db);

bool has_encrypted_secrets(Connection& conn);
// Any table, index, view or trigger whose name does not start with "sqlite_".
bool has_user_schema_objects(Connection& conn);

std::vector<std::uint8_t> encrypt_secret(const VaultKey& key, std::string_view secret,
                                         core::Random& random = core::system_random());
core::SecretString decrypt_secret(const VaultKey& key, std::span<const std::uint8_t> blob);

}  // namespace storage
