#pragma once
// Host profiles from files the user picks: OpenSSH configurations, PuTTY registry exports, Xshell
// session files and AWS, DigitalOcean and Azure inventories. Each file becomes candidate hosts
// through one builder and one final check, or the reason it gave none. Nothing is written here.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/uuid.h"
#include "storage/profile_plan.h"
#include "core/json.h"
#include "models/enum_names.h"
#include "models/hosts.h"

namespace storage {
class HostStore;
}

namespace profile_import {

inline constexpr std::size_t kSessionFileLimit = 2097152;
inline constexpr std::size_t kEntryLimit = 1024;
inline constexpr std::size_t kProfileTextLimit = 128;
inline constexpr std::size_t kHostTextLimit = 255;

enum class ProfileFormat { OpenSsh, Putty, Xshell, CloudAws, CloudDigitalOcean, CloudAzure };
inline constexpr models::EnumNames<ProfileFormat, 6> kProfileFormat{
    {"openSsh", "putty", "xshell", "cloudAws", "cloudDigitalOcean", "cloudAzure"}};
std::string_view group_name(ProfileFormat format);

enum class FileIssue { Unreadable, Unsupported, XshellArchive, UnsafeConfig };
inline constexpr models::EnumNames<FileIssue, 4> kFileIssue{{"unreadable", "unsupported", "xshellArchive", "unsafeConfig"}};

// Why an entry that was read gave no candidate, for the preview's list of skipped entries.
enum class SkipReason { NotSsh, Proxy, Port, Host, User, Label, JumpHost, NotNamed, Windows, Stopped };
inline constexpr models::EnumNames<SkipReason, 10> kSkipReason{
    {"notSsh", "proxy", "port", "host", "user", "label", "jumpHost", "notNamed", "windows", "stopped"}};

struct SkippedEntry {
  std::string label;  // the entry's own name as the file gives it; empty when it has none
  SkipReason reason;
};

struct ParsedSource {
  std::vector<models::SaveHostPayload> hosts;
  std::size_t skipped = 0;
  ProfileFormat format = ProfileFormat::OpenSsh;
  std::vector<SkippedEntry> skipped_entries;  // one per skipped entry, in file order

  void skip(std::string label, SkipReason reason) {
    ++skipped;
    skipped_entries.push_back({std::move(label), reason});
  }
};

struct FileReport {
  std::string file_name;
  FileIssue reason;
};
core::Json to_json(const FileReport& report);

// env gives HOME, USER and ${NAME} values. Never throws for a bad file: the issue is the answer.
std::variant<ParsedSource, FileIssue> parse_source(const std::filesystem::path& path, const core::Environment& env);
FileReport report_file(const std::filesystem::path& path, FileIssue issue);

// The file opened first and then checked on its descriptor (regular, at most 2 MiB), decoded from
// UTF-16 with a byte-order mark or from UTF-8.
std::string read_session_text(const std::filesystem::path& path);
// The text of a file's bytes as read_session_text decodes them.
std::string decode_session_bytes(std::string_view bytes);

// The pieces, for tests and fuzzing.
// why, when given, is set to the reason when there is no candidate.
std::optional<models::SaveHostPayload> build_profile(std::string_view label, std::string_view host, std::uint16_t port,
                                                     const std::optional<std::string>& user, ProfileFormat format,
                                                     const std::string& default_user, SkipReason* why = nullptr);
std::optional<std::string> normalize_import_host(std::string_view text);
bool valid_profile_text(std::string_view text, std::size_t maximum);
std::optional<std::uint32_t> parse_reg_dword(std::string_view text);
std::optional<std::string> parse_reg_string(std::string_view text);
std::optional<std::string> cloud_ip(const core::Json& value);

// Format readers over decoded text: nothing when the whole file is unsupported.
std::optional<ParsedSource> parse_putty_reg(std::string_view text, const std::string& default_user);
std::optional<ParsedSource> parse_xshell(std::string_view text, const std::string& label, const std::string& default_user);
std::optional<ParsedSource> parse_inventory(std::string_view text, const std::string& default_user);

// The pending profile-import preview, kept under its token until confirmed. The shell registers
// one, empty, at start-up. One preview at most, for all windows; it lives 300 s on the monotonic
// clock, so a change of the wall clock neither extends nor cuts it.

struct PendingPreview {
  core::Uuid token;
  std::vector<models::SaveHostPayload> profiles;
  std::vector<storage::FileProfileStatus> statuses;
  std::chrono::steady_clock::time_point created;
  std::size_t omitted = 0;
};

class ProfileImportState {
 public:
  static constexpr std::chrono::seconds kPreviewLifetime{300};

  explicit ProfileImportState(core::Clock* clock = &core::system_clock(), core::Random* random = &core::system_random())
      : clock_(clock), random_(random) {}

  // Keeps a preview with at least one ready row under a new token (returned), replacing any
  // earlier one; a preview with none clears the pending one.
  std::optional<std::string> offer(std::vector<models::SaveHostPayload> profiles,
                                   std::vector<storage::FileProfileStatus> statuses, std::size_t omitted);
  // Takes the pending preview out for confirmation: it works once. Fails with "Preview the import
  // again" for no or another preview, and discards one older than its lifetime.
  PendingPreview take(const core::Uuid& token);

 private:
  core::Clock* clock_;
  core::Random* random_;
  std::mutex mutex_;
  std::optional<PendingPreview> pending_;  // guarded by mutex_
};

inline constexpr std::size_t kMaxPickedFiles = 32;

// The preview of the picked files (a ProfilePreview record): their rows against the saved hosts,
// the files that gave nothing, and the token that confirms the ready rows.
core::Json preview_files(const std::vector<std::filesystem::path>& paths, const core::Environment& env, storage::HostStore& store,
                         ProfileImportState& state);
// The same for the locations a file dialog answered: each must be a local path.
core::Json preview_picked(const std::vector<std::string>& locations, const core::Environment& env, storage::HostStore& store,
                          ProfileImportState& state);

}  // namespace profile_import
