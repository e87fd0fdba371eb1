#pragma once
// Records of the host library and of connecting, as they cross the bridge.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "models/enum_names.h"

namespace models {

// Host and user names: what DNS and the login name limits allow, with room to spare.
inline constexpr std::size_t kMaxHostNameBytes = 255;
inline constexpr std::size_t kMaxUserNameBytes = 255;

enum class HostProtocol { Ssh, Ftp, Ftps };
enum class AuthType { Password, Key, Agent, Interactive };

inline constexpr EnumNames<HostProtocol, 3> kHostProtocol{{"ssh", "ftp", "ftps"}};
inline constexpr EnumNames<AuthType, 4> kAuthType{{"password", "key", "agent", "interactive"}};

// Lenient readers of the text stored in the host database: lower-cased, compared exactly, never
// failing ("ssh" and "password" for anything unknown).
HostProtocol host_protocol_from_str(std::string_view stored);
AuthType auth_type_from_str(std::string_view stored);

struct HostEntry {
  std::string id;
  std::string label;
  std::string group;
  std::optional<std::string> folder_id;
  HostProtocol protocol = HostProtocol::Ssh;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  AuthType auth_type = AuthType::Password;
  bool has_password = false;
  std::optional<std::string> private_key_path;
  bool has_passphrase = false;
  bool ftps_implicit = false;
  std::optional<std::string> default_remote_dir;
  std::optional<std::string> proxy_jump;
  std::string color_tag;
  std::optional<std::string> last_connected_at;
  bool operator==(const HostEntry&) const = default;
};

struct FolderEntry {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  bool operator==(const FolderEntry&) const = default;
};

struct SaveHostPayload {
  std::optional<std::string> id;
  std::string label;
  std::string group;
  std::optional<std::string> folder_id;
  HostProtocol protocol = HostProtocol::Ssh;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  AuthType auth_type = AuthType::Password;
  std::optional<std::string> password;
  std::optional<bool> clear_password;
  std::optional<std::string> private_key_path;
  std::optional<std::string> passphrase;
  std::optional<bool> clear_passphrase;
  std::optional<bool> ftps_implicit;
  std::optional<std::string> default_remote_dir;
  std::optional<std::string> proxy_jump;
  std::string color_tag;
};

struct QuickConnectConfig {
  HostProtocol protocol = HostProtocol::Ssh;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  AuthType auth_type = AuthType::Password;
  std::optional<std::string> password;
  std::optional<std::string> private_key_path;
  std::optional<std::string> passphrase;
  std::optional<bool> ftps_implicit;
};

struct HostKeyChallenge {
  std::string status;  // "unknown" or "mismatch"
  std::string host_port;
  std::string algorithm;
  std::string fingerprint;
  std::optional<std::string> expected_fingerprint;
  std::optional<std::uint64_t> hop;
  std::optional<std::uint64_t> total;
};

core::Json to_json(const HostEntry& v);

// A HostEntry's fields as borrowed text, for writers that stream many records (a listing's rows)
// straight into JSON text without building a value per field.
struct HostEntryText {
  std::string_view id;
  std::string_view label;
  std::string_view group;
  std::optional<std::string_view> folder_id;
  HostProtocol protocol = HostProtocol::Ssh;
  std::string_view host;
  std::uint16_t port = 22;
  std::string_view username;
  AuthType auth_type = AuthType::Password;
  bool has_password = false;
  std::optional<std::string_view> private_key_path;
  bool has_passphrase = false;
  bool ftps_implicit = false;
  std::optional<std::string_view> default_remote_dir;
  std::optional<std::string_view> proxy_jump;
  std::string_view color_tag;
  std::optional<std::string_view> last_connected_at;
};
HostEntryText text_of(const HostEntry& v);
HostEntry entry_of(const HostEntryText& v);
// Appends the compact JSON text of the record, byte for byte what dump_json(to_json(entry)) gives.
void append_json(std::string& out, const HostEntryText& v);
core::Json to_json(const FolderEntry& v);
core::Json to_json(const HostKeyChallenge& v);

FolderEntry read_folder_entry(const core::Json& v);
SaveHostPayload read_save_host_payload(const core::Json& v);
QuickConnectConfig read_quick_connect_config(const core::Json& v);

}  // namespace models
