#pragma once
// Reads OpenSSH client configuration files for the host imports: follows Include lines under
// fixed limits, keeps only the lines that describe hosts, and answers which values apply to one
// alias. Nothing is written. A picked file is read with a root folder: it and every file it
// includes must resolve inside that folder (or the folder of the picked file's own link target),
// and are then opened beneath that folder's descriptor without following links, so a name that
// leaves it, by `..` or a symbolic link, is refused whatever changes between the check and the open.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.h"
#include "models/hosts.h"

namespace storage {

inline constexpr std::size_t kConfigByteLimit = 2097152;
inline constexpr std::size_t kConfigFileLimit = 128;
inline constexpr std::size_t kConfigDepthLimit = 16;
inline constexpr std::size_t kConfigDirectiveLimit = 16384;
inline constexpr std::size_t kConfigGlobMatchLimit = 129;
inline constexpr std::size_t kConfigAliasLimit = 1024;

inline constexpr const char* kIncludeOutsideFolder = "SSH config Include points outside the selected folder";
inline constexpr const char* kConfigSizeLimit = "SSH config exceeds the size limit";
inline constexpr const char* kSshConfigGroup = "SSH Config";
inline constexpr const char* kSshConfigColor = "#38bdf8";

// A wildcard pattern: `*` any run, `?` one character, `[...]` a class (`!` or `^` negates, `a-z`
// ranges, a `]` first is literal). A `[` that is never closed does not compile.
class Wildcard {
 public:
  static std::optional<Wildcard> compile(std::string_view pattern);
  // Whole-text match. For file names a wildcard never matches a leading '.'.
  bool matches(std::string_view text, bool file_name = false) const;
  bool operator==(const Wildcard&) const = default;

  struct Range {
    char32_t first, last;
    bool operator==(const Range&) const = default;
  };
  struct Token {
    enum Kind { Char, One, Any, Class } kind;
    char32_t c = 0;
    bool negated = false;
    std::vector<Range> ranges;
    bool operator==(const Token&) const = default;
  };

 private:
  std::vector<Token> tokens_;
};

bool has_wildcard(std::string_view text);

struct HostPattern {
  bool negated = false;
  Wildcard pattern;
  std::optional<std::string> literal;
  // Nothing when the pattern does not compile.
  static std::optional<HostPattern> parse(std::string_view word);
};

struct Directive {
  enum Kind { Setting, Host, Match, Include } kind = Setting;
  std::string keyword;  // settings: lower-case keyword
  std::string value;    // settings: arguments joined by single spaces
  std::vector<HostPattern> patterns;  // Host lines
  std::vector<Directive> included;    // Include lines
};

struct AliasSettings {
  std::optional<std::string> hostname, user, port, identity_file;
  std::optional<std::pair<std::string, std::string>> proxy;  // keyword, value
  bool seen = false;
};

class ConfigReader {
 public:
  // env gives ${NAME} values; home is the base of `~/` and, without a root folder, of `.ssh`.
  ConfigReader(std::filesystem::path home, std::optional<std::filesystem::path> root, const core::Environment& env);
  std::vector<Directive> load(const std::filesystem::path& path);
  std::vector<Directive> parse_config_directives(std::string_view text);

 private:
  struct Opened;
  Opened open_config(const std::filesystem::path& path);
  std::vector<Directive> include(std::string_view arguments);
  std::vector<std::filesystem::path> expand_glob(const std::filesystem::path& base,
                                                 const std::vector<std::string>& components);
  // With a root folder: the root and path relative to it, when path lies inside it.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> within_allowed(
      const std::filesystem::path& path) const;

  std::filesystem::path home_;
  std::optional<std::filesystem::path> root_;
  const core::Environment& env_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stack_;  // device, inode of each open file
  std::size_t files_read_ = 0;
  std::size_t bytes_left_ = kConfigByteLimit;
  std::size_t directives_left_ = kConfigDirectiveLimit;
};

std::vector<std::string> split_config_arguments(std::string_view text);
std::vector<std::string> explicit_host_aliases(const std::vector<Directive>& directives);
void collect_alias_settings(const std::vector<Directive>& directives, std::string_view alias_lower,
                            AliasSettings& out);
std::optional<std::string> expand_env_vars(std::string_view text, const core::Environment& env);
std::filesystem::path expand_home_path(std::string_view text, const std::filesystem::path& home);

// Why an alias gave no host: never named on a Host line that applies to it, a ProxyCommand, a
// ProxyJump that is not valid, a Port that is not.
enum class ConfigSkip { NotNamed, ProxyCommand, ProxyJump, Port };

// The hosts of a configuration and the aliases that could not be imported, with the reason.
struct ConfigHosts {
  std::vector<models::SaveHostPayload> hosts;
  std::size_t skipped = 0;
  std::vector<std::pair<std::string, ConfigSkip>> skipped_aliases;
};
ConfigHosts config_hosts(const std::filesystem::path& config, const std::filesystem::path& home,
                         const std::string& default_user, const std::optional<std::filesystem::path>& root,
                         const core::Environment& env);
// The user's own ~/.ssh/config (HOME from env); nothing without a home directory.
std::vector<models::SaveHostPayload> parse_ssh_config_hosts(const core::Environment& env);
// A picked file, confined with its Includes to the folder it was picked in: a link (the picked
// file included) that resolves outside that folder is refused.
ConfigHosts parse_ssh_config_file(const std::filesystem::path& path, const core::Environment& env);

}  // namespace storage
