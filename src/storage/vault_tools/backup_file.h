#pragma once
// The encrypted backup file: a pretty-printed JSON envelope (format marker, version, iteration
// count, hex salt, nonce and ciphertext) around the library as compact JSON sealed with
// AES-256-GCM under a key stretched from the master passphrase by iterated SHA-256. Pure: the
// random source is a parameter.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "core/secure.h"
#include "models/hosts.h"

namespace vault_tools {

inline constexpr std::string_view kBackupFormat = "tarnwick-encrypted-vault";
inline constexpr std::uint32_t kBackupVersion = 1;
inline constexpr std::uint32_t kBackupIterations = 150000;
inline constexpr std::uint32_t kMinBackupIterations = 10000;
inline constexpr std::uint32_t kMaxBackupIterations = 1000000;
inline constexpr std::size_t kBackupSaltBytes = 16;
inline constexpr std::size_t kBackupNonceBytes = 12;
inline constexpr std::size_t kBackupTagBytes = 16;
inline constexpr std::size_t kMinBackupPassphraseChars = 6;
inline constexpr std::size_t kBackupKeyBytes = 32;

inline constexpr const char* kPassphraseTooShort = "Master backup passphrase must be at least 6 characters";
inline constexpr const char* kWrongPassphrase = "Wrong master passphrase or corrupted backup file";

struct BackupHostRecord {
  std::string label;
  std::string group;
  std::optional<std::string> folder_id;
  models::HostProtocol protocol = models::HostProtocol::Ssh;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  models::AuthType auth_type = models::AuthType::Password;
  std::optional<core::SecretString> password;
  std::optional<std::string> private_key_path;
  std::optional<core::SecretString> passphrase;
  bool ftps_implicit = false;
  std::optional<std::string> default_remote_dir;
  std::optional<std::string> proxy_jump;
  std::string color_tag;
};

struct BackupPayload {
  std::uint32_t version = kBackupVersion;
  std::vector<models::FolderEntry> folders;
  std::vector<BackupHostRecord> hosts;
};

using BackupKey = std::array<std::uint8_t, kBackupKeyBytes>;

BackupKey derive_backup_key(std::string_view passphrase, std::span<const std::uint8_t> salt, std::uint32_t iterations);

// The complete file text. Fails with kPassphraseTooShort or "Backup encryption failed".
std::string seal_backup(const BackupPayload& payload, std::string_view passphrase,
                        core::Random& random = core::system_random());
// Checks in the documented order, each failing with its own message.
BackupPayload open_backup(std::string_view text, std::string_view passphrase);

std::string encode_hex(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> decode_hex(std::string_view text);

}  // namespace vault_tools
