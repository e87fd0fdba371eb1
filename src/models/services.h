/*
 * Declares the records the native side exchanges with the bridge for key generation, backup and
 * profile import, update checks and downloads, and assistant chat, together with the name tables
 * of their enums. The to_json overloads write the outgoing records. The read_ functions build the
 * update manifest, its platform assets and chat messages from JSON, so AiChatMessage is the only
 * record that goes both ways. ProfilePreview holds ProfileRow and FileReport lists beside its
 * counters. UpdateManifest holds one PlatformAsset per platform key.
 */
#pragma once
// Records of the vault tools, profile import, updates and the assistant, as they cross the bridge.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/enum_names.h"

namespace models {

struct GeneratedKeypair {
  std::string private_key_path;
  std::string public_key_path;
  std::string public_key;
  std::string fingerprint;
};

struct BackupImportSummary {
  std::uint64_t folders_imported = 0;
  std::uint64_t hosts_imported = 0;
  std::uint64_t hosts_skipped = 0;
};

enum class ProfileFormat { OpenSsh, Putty, Xshell, CloudAws, CloudDigitalOcean, CloudAzure };
// The count 6 matches the six enumerators of ProfileFormat, and the names are listed in the same
// order as the enumerators.
inline constexpr EnumNames<ProfileFormat, 6> kProfileFormat{
    {"openSsh", "putty", "xshell", "cloudAws", "cloudDigitalOcean", "cloudAzure"}};

enum class FileProfileStatus { Ready, Existing, Conflict };
inline constexpr EnumNames<FileProfileStatus, 3> kFileProfileStatus{{"ready", "existing", "conflict"}};

enum class FileIssue { Unreadable, Unsupported, XshellArchive, UnsafeConfig };
inline constexpr EnumNames<FileIssue, 4> kFileIssue{{"unreadable", "unsupported", "xshellArchive", "unsafeConfig"}};

struct ProfileRow {
  std::string label;
  std::string host;
  // A row built without a port gets 22, the standard SSH port.
  std::uint16_t port = 22;
  std::string username;
  std::optional<std::string> proxy_jump;
  ProfileFormat format = ProfileFormat::OpenSsh;
  FileProfileStatus status = FileProfileStatus::Ready;
};

struct FileReport {
  std::string file_name;
  FileIssue reason = FileIssue::Unreadable;
};

struct ProfilePreview {
  std::optional<std::string> token;
  std::vector<ProfileRow> hosts;
  std::vector<FileReport> files;
  std::uint64_t omitted = 0;
  std::uint64_t ready = 0;
};

struct ProfileImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
};

struct UpdateCheckResult {
  bool has_update = false;
  std::string current_version;
  std::string latest_version;
  std::optional<std::string> pub_date;
  bool mandatory = false;
  std::string notes;
  std::optional<std::string> notes_en;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::string> homepage;
  std::string platform_key;
  std::string manifest_url;
};

struct UpdateDownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  // Held as uint8_t, so it carries whole numbers up to 255. Both this and total_bytes may be
  // absent, while downloaded_bytes always has a value.
  std::optional<std::uint8_t> percent;
  std::string stage;  // "connecting", "downloading", "verifying", "launching"
};

struct PlatformAsset {
  std::string url;
  std::optional<std::string> sha256;
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> pub_date;
  bool mandatory = false;
  std::string notes;
  std::optional<std::string> notes_en;
  std::optional<std::string> homepage;
  // Keyed by platform string. std::map keeps keys sorted and unique, so a platform key holds a
  // single asset.
  std::map<std::string, PlatformAsset> platforms;
};

struct AiChatMessage {
  std::string role;
  std::string content;
};

struct AiChatReply {
  std::string content;
  std::optional<std::string> reasoning;
  std::string model;
};

core::Json to_json(const GeneratedKeypair& v);
core::Json to_json(const BackupImportSummary& v);
core::Json to_json(const ProfileRow& v);
core::Json to_json(const FileReport& v);
core::Json to_json(const ProfilePreview& v);
core::Json to_json(const ProfileImportResult& v);
core::Json to_json(const UpdateCheckResult& v);
core::Json to_json(const UpdateDownloadProgress& v);
core::Json to_json(const AiChatMessage& v);  // keys sorted: content, role
core::Json to_json(const AiChatReply& v);

// These readers serve the inbound direction only. PlatformAsset and UpdateManifest have no
// to_json, and AiChatMessage has both a reader and a writer.
PlatformAsset read_platform_asset(const core::Json& v);
UpdateManifest read_update_manifest(const core::Json& v);
AiChatMessage read_ai_chat_message(const core::Json& v);
std::vector<AiChatMessage> read_ai_chat_messages(const core::Json& v);

}  // namespace models
