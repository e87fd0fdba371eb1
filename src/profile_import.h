#pragma once
// Host profiles from files the user picks: OpenSSH configurations, PuTTY registry exports, Xshell
// session files and AWS, DigitalOcean and Azure inventories. Each file becomes candidate hosts
// through one builder and one final check, or the reason it gave none. Nothing is written here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "models/enum_names.h"
#include "models/hosts.h"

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

struct ParsedSource {
  std::vector<models::SaveHostPayload> hosts;
  std::size_t skipped = 0;
  ProfileFormat format = ProfileFormat::OpenSsh;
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
std::optional<models::SaveHostPayload> build_profile(std::string_view label, std::string_view host, std::uint16_t port,
                                                     const std::optional<std::string>& user, ProfileFormat format,
                                                     const std::string& default_user);
std::optional<std::string> normalize_import_host(std::string_view text);
bool valid_profile_text(std::string_view text, std::size_t maximum);
std::optional<std::uint32_t> parse_reg_dword(std::string_view text);
std::optional<std::string> parse_reg_string(std::string_view text);
std::optional<std::string> cloud_ip(const core::Json& value);

// Format readers over decoded text: nothing when the whole file is unsupported.
std::optional<ParsedSource> parse_putty_reg(std::string_view text, const std::string& default_user);
std::optional<ParsedSource> parse_xshell(std::string_view text, const std::string& label, const std::string& default_user);
std::optional<ParsedSource> parse_inventory(std::string_view text, const std::string& default_user);

}  // namespace profile_import

// The pending profile-import preview, kept under its token until confirmed. The shell registers
// one, empty, at start-up.
class ProfileImportState {
 public:
  ProfileImportState() = default;
};
