/*
 * Reads saved-session files from SSH clients and cloud inventory exports, and turns each entry
 * into a host profile to save or a skip with a reason. parse_source picks a reader by file
 * extension. It reads .reg, .xsh and .json files through read_session_text and
 * decode_session_bytes, and hands any other file to the ssh config parser. final_check then
 * re-checks host, label and user on every candidate and sets its group. preview_files gathers
 * results across the picked files into rows and per-file issues, then passes the profiles and
 * their planned statuses to ProfileImportState::offer. offer holds one pending preview under a
 * token, which take later redeems once within kPreviewLifetime.
 */
#include "storage/profile_import.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/error.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "storage/hosts.h"
#include "storage/proxy_jump.h"
#include "storage/ssh_config.h"

namespace profile_import {

namespace fs = std::filesystem;
using core::Json;
using models::SaveHostPayload;

namespace {

// Prefix of a bracketed registry key, compared ASCII case-insensitively. Only a key with exactly
// one more path segment after it counts as a session, and that segment is the session's
// percent-encoded name.
constexpr std::string_view kPuttySessionsKey = "HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\";

// True for the C0 controls, DEL and the C1 range. valid_profile_text uses it to refuse any decoded
// code point in those ranges.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that already passed is_hex. OR-ing 0x20 folds 'A'..'F' to lower case, so 'F'
// gives 'f' - 'a' + 10 = 15, the same as 'f'.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Lines split at '\n' with a '\r' before it dropped, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  auto lines = core::split_lines(text);
  for (auto& line : lines) line = core::trim(line);
  return lines;
}

// "name = value" with the name trimmed and ASCII lower-cased and the value trimmed.
std::optional<std::pair<std::string, std::string_view>> name_value(std::string_view line) {
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(core::ascii_lower(core::trim(line.substr(0, eq))), core::trim(line.substr(eq + 1)));
}

// Returns null for a non-object or a missing key, so chained lookups never throw on an unexpected
// shape.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Walks nested objects one key at a time. For example, path_of(vm, {"osProfile", "adminUsername"})
// is null as soon as either level is absent or is not an object.
const Json* path_of(const Json& root, std::initializer_list<const char*> keys) {
  const Json* at = &root;
  for (const char* k : keys)
    if (!(at = member(*at, k))) return nullptr;
  return at;
}

// Matches only an exact, case-sensitive string value; a null pointer or a non-string gives false.
bool is_string_equal(const Json* v, std::string_view text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }

bool is_windows_value(const Json* v) {
  return v && v->is_string() && core::equals_ascii_ci(v->get_ref<const std::string&>(), "windows");
}

// Copies the string out, so the result outlives the JSON node it came from.
std::optional<std::string> string_of(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Every candidate goes through the same last check, whatever its source.
void final_check(ParsedSource& source) {
  // Hosts that pass are collected into a new vector. Each failure is recorded with skip, so
  // hosts.size() plus the skipped count still covers every candidate.
  std::vector<SaveHostPayload> kept;
  for (auto& p : source.hosts) {
    // Candidates from the ssh config parser arrive here without having gone through build_profile,
    // so the host is normalized again for every source.
    auto host = normalize_import_host(p.host);
    if (!host) {
      source.skip(p.label, SkipReason::Host);
      continue;
    }
    if (!valid_profile_text(p.label, kProfileTextLimit) || !valid_profile_text(p.username, kProfileTextLimit)) {
      // The label is tested first. A bad label is reported as Label even when the username is bad
      // too; only a good label with a bad username gives User.
      source.skip(p.label, valid_profile_text(p.label, kProfileTextLimit) ? SkipReason::User : SkipReason::Label);
      continue;
    }
    p.host = std::move(*host);
    // The group is overwritten from the source format, whatever the reader put there.
    p.group = std::string(group_name(source.format));
    kept.push_back(std::move(p));
  }
  source.hosts = std::move(kept);
}

// Percent-decodes a session name: "My%20Server" becomes "My Server". A '%' without two hex digits
// after it, or a result that is not valid UTF-8, gives nullopt. The caller then keeps the raw
// text.
std::optional<std::string> decode_session_name(std::string_view rest) {
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out.push_back(rest[i]);
      continue;
    }
    // Checks i + 2 against the size before reading ahead. For "a%2", i is 1 and i + 2 equals the
    // size, so the name is refused rather than read past its end.
    if (i + 2 >= rest.size() || !is_hex(rest[i + 1]) || !is_hex(rest[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
    i += 2;
  }
  if (!core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// One session key's settings as parse_putty_reg reads them; a later value line for the same name
// overwrites an earlier one.
struct PuttySession {
  std::string name;
  std::optional<std::string> host_name, user_name, protocol;
  std::optional<std::uint16_t> port;
  // Set when a PortNumber line is present but is not a dword from 1 to 65535.
  bool bad_port = false;
  // Set by any ProxyMethod line that is not exactly dword 0, including one that fails to parse.
  bool proxied = false;

  // An export writes "UserName"="" for a session without a user: no user given, so the default
  // user (or one written before an @ in the host name) applies, as when the value is absent.
  std::optional<SaveHostPayload> profile(const std::string& default_user, SkipReason* why) const {
    auto refuse = [&](SkipReason r) -> std::optional<SaveHostPayload> {
      *why = r;
      return std::nullopt;
    };
    // The order of the checks fixes the reported reason: protocol, then proxy, then port, then
    // host. A session without a Protocol line is read as SSH.
    if (protocol && !core::equals_ascii_ci(*protocol, "ssh")) return refuse(SkipReason::NotSsh);
    if (proxied) return refuse(SkipReason::Proxy);
    if (bad_port) return refuse(SkipReason::Port);
    if (!host_name) return refuse(SkipReason::Host);
    auto user = user_name && !user_name->empty() ? user_name : std::nullopt;
    // A session with no PortNumber line gets 22.
    return build_profile(name, *host_name, port.value_or(22), user, ProfileFormat::Putty, default_user, why);
  }
};

// Accepts an optional '+' and then decimal digits only. "+2222" gives 2222, and an empty string, a
// sign alone or any other character gives nullopt.
std::optional<std::uint16_t> parse_xshell_port(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so "65536" is refused at its last digit, and a long digit string
    // cannot wrap the 32-bit total.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

// The cloud readers name the entry they looked at in label and say in why what kept it out.
std::optional<SaveHostPayload> aws_profile(const Json& instance, const std::string& default_user, std::string& label,
                                           SkipReason& why) {
  auto id = string_of(member(instance, "InstanceId"));
  // why is set before each test so that whichever return fires carries the matching reason. An
  // instance without a string InstanceId is reported as Label with an empty label.
  why = SkipReason::Label;
  if (!id) return std::nullopt;
  label = *id;
  why = SkipReason::Windows;
  if (is_windows_value(member(instance, "Platform"))) return std::nullopt;
  const Json* state = path_of(instance, {"State", "Name"});
  why = SkipReason::Stopped;
  // Only the shutting-down and terminated states are refused; stopped or pending instances still
  // produce a profile.
  if (is_string_equal(state, "shutting-down") || is_string_equal(state, "terminated")) return std::nullopt;
  if (const Json* tags = member(instance, "Tags"); tags && tags->is_array()) {
    for (const auto& tag : *tags) {
      auto value = string_of(member(tag, "Value"));
      // The first Name tag with valid text replaces the InstanceId as label. A Name tag with
      // invalid text is passed over and the search goes on.
      if (is_string_equal(member(tag, "Key"), "Name") && value && valid_profile_text(*value, kProfileTextLimit)) {
        label = *value;
        break;
      }
    }
  }
  std::optional<std::string> address;
  // Addresses are tried in this order, and the first one that cloud_ip accepts wins. A loopback or
  // link-local public address falls through to the private one.
  for (const char* key : {"PublicIpAddress", "PrivateIpAddress", "Ipv6Address"})
    if (const Json* v = member(instance, key); v && (address = cloud_ip(*v))) break;
  why = SkipReason::Host;
  if (!address) return std::nullopt;
  // Passes ec2-user as an explicit user, so default_user is not what build_profile falls back to
  // here. A host text with a different name before '@' is refused as User.
  return build_profile(label, *address, 22, std::string("ec2-user"), ProfileFormat::CloudAws, default_user, &why);
}

// A string "type" field decides on its own. Only when it is absent or not a string does the
// presence of publicIps or privateIps mark the object as a VM.
bool is_azure_vm(const Json& v) {
  if (!v.is_object()) return false;
  if (const Json* type = member(v, "type"); type && type->is_string())
    return core::equals_ascii_ci(type->get_ref<const std::string&>(), "Microsoft.Compute/virtualMachines");
  return member(v, "publicIps") || member(v, "privateIps");
}

// Requires a non-negative integer id plus a networks member; member yields null for non-objects,
// so any array element can be tested.
bool is_digitalocean_droplet(const Json& v) {
  const Json* id = member(v, "id");
  return id && (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0)) &&
         member(v, "networks");
}

std::optional<SaveHostPayload> digitalocean_profile(const Json& droplet, const std::string& default_user,
                                                    std::string& label, SkipReason& why) {
  // The label is set before any check so that a skip shows the droplet's name, or an empty label
  // when it has none.
  label = string_of(member(droplet, "name")).value_or("");
  why = SkipReason::Host;
  if (!is_digitalocean_droplet(droplet)) return std::nullopt;
  why = SkipReason::Windows;
  if (is_windows_value(path_of(droplet, {"image", "distribution"}))) return std::nullopt;
  std::optional<std::string> address;
  // The search order is public v4, public v6, private v4, then private v6. Each break leaves only
  // its own loop, so the address checks after the inner loops carry the stop outward.
  for (const char* type : {"public", "private"}) {
    for (const char* family : {"v4", "v6"}) {
      const Json* list = path_of(droplet, {"networks", family});
      if (!list || !list->is_array()) continue;
      for (const auto& net : *list) {
        if (!is_string_equal(member(net, "type"), type)) continue;
        if (const Json* ip = member(net, "ip_address"); ip && (address = cloud_ip(*ip))) break;
      }
      if (address) break;
    }
    if (address) break;
  }
  why = SkipReason::Host;
  if (!address) return std::nullopt;
  auto name = string_of(member(droplet, "name"));
  why = SkipReason::Label;
  if (!name) return std::nullopt;
  return build_profile(*name, *address, 22, std::string("root"), ProfileFormat::CloudDigitalOcean, default_user, &why);
}

std::optional<SaveHostPayload> azure_profile(const Json& vm, const std::string& default_user, std::string& label,
                                             SkipReason& why) {
  label = string_of(member(vm, "name")).value_or("");
  why = SkipReason::Host;
  if (!is_azure_vm(vm)) return std::nullopt;
  why = SkipReason::Windows;
  if (is_windows_value(path_of(vm, {"storageProfile", "osDisk", "osType"}))) return std::nullopt;
  std::optional<std::string> address;
  for (const char* key : {"publicIps", "privateIps"}) {
    auto list = string_of(member(vm, key));
    if (!list) continue;
    std::string_view rest = *list;
    for (;;) {
      std::size_t comma = rest.find(',');
      // When no comma remains, substr with npos takes the whole rest, so the last piece is tried
      // before the loop ends.
      if ((address = cloud_ip(Json(std::string(rest.substr(0, comma)))))) break;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (address) break;
  }
  why = SkipReason::Host;
  if (!address) return std::nullopt;
  auto name = string_of(member(vm, "name"));
  why = SkipReason::Label;
  if (!name) return std::nullopt;
  // A blank or whitespace-only adminUsername keeps the default. This leaves user non-empty, so
  // front() below always has a character.
  std::string user = "azureuser";
  if (auto admin = string_of(path_of(vm, {"osProfile", "adminUsername"}))) {
    std::string_view trimmed = core::trim(*admin);
    if (!trimmed.empty()) user = std::string(trimmed);
  }
  why = SkipReason::User;
  // Refuses a leading '-' and any character outside ASCII letters, digits, '.', '_' and '-'. The
  // Azure admin name therefore gets a stricter test than valid_profile_text.
  if (user.front() == '-') return std::nullopt;
  for (char c : user)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return std::nullopt;
  return build_profile(*name, *address, 22, user, ProfileFormat::CloudAzure, default_user, &why);
}

}  // namespace

std::string_view group_name(ProfileFormat format) {
  // A format's underlying value indexes this array directly, so the order here has to match the
  // order of the ProfileFormat enumerators.
  static constexpr std::string_view kNames[] = {"OpenSSH", "PuTTY", "Xshell", "AWS", "DigitalOcean", "Azure"};
  return kNames[static_cast<std::size_t>(format)];
}

core::Json to_json(const FileReport& report) {
  return core::ObjectBuilder(2).add("fileName", report.file_name).add("reason", std::string(kFileIssue(report.reason))).take();
}

// Counts decoded code points rather than bytes. It refuses text that is blank after trimming, is
// not valid UTF-8, holds a control character, or has more than maximum code points.
bool valid_profile_text(std::string_view text, std::size_t maximum) {
  if (core::trim(text).empty()) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = core::utf8_decode(text, i, &cp);
    if (len == 0 || is_control(cp) || ++count > maximum) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> normalize_import_host(std::string_view text) {
  std::string_view t = core::trim(text);
  // A bracketed address such as "[::1]" loses its brackets before the other checks. "[]" becomes
  // empty and is then refused.
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  // valid_profile_text has refused blank text by this point, so front() reads a real character. A
  // leading '-' or '.' is refused.
  if (!valid_profile_text(t, kHostTextLimit) || t.front() == '-' || t.front() == '.') return std::nullopt;
  // Any ':' makes the text an IPv6 literal. The part before '%' must parse as IPv6, and a zone
  // after '%' must be non-empty and use only letters, digits, '-', '.' and '_'.
  if (t.find(':') != std::string_view::npos) {
    std::size_t pct = t.find('%');
    std::string address(t.substr(0, pct));
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return std::nullopt;
    if (pct != std::string_view::npos) {
      std::string_view zone = t.substr(pct + 1);
      if (zone.empty()) return std::nullopt;
      for (char c : zone)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
          return std::nullopt;
    }
  } else if (!storage::is_name_text(t)) {
    return std::nullopt;
  }
  // The trimmed, bracket-free text is returned; the IPv6 form is kept as written, not
  // canonicalized.
  return std::string(t);
}

std::optional<SaveHostPayload> build_profile(std::string_view label, std::string_view host, std::uint16_t port,
                                             const std::optional<std::string>& user, ProfileFormat format,
                                             const std::string& default_user, SkipReason* why) {
  auto refuse = [&](SkipReason r) -> std::optional<SaveHostPayload> {
    if (why) *why = r;
    return std::nullopt;
  };
  std::string username = user.value_or(default_user);
  std::string_view host_text = host;
  if (std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host_text = host.substr(at + 1);
    std::string_view before = host.substr(0, at);
    if (user && *user != before) return refuse(SkipReason::User);
    if (!user) username = std::string(before);
  }
  auto normalized = normalize_import_host(host_text);
  if (!normalized) return refuse(SkipReason::Host);
  if (!valid_profile_text(label, kProfileTextLimit)) return refuse(SkipReason::Label);
  if (!valid_profile_text(username, kProfileTextLimit)) return refuse(SkipReason::User);
  // Port 0 is the only value refused here; readers that parse ports already limit them to 16 bits.
  if (port == 0) return refuse(SkipReason::Port);
  SaveHostPayload p;
  p.label = std::string(label);
  p.group = std::string(group_name(format));
  p.protocol = models::HostProtocol::Ssh;
  p.host = std::move(*normalized);
  p.port = port;
  p.username = std::move(username);
  // Every imported profile uses agent authentication and the ssh config color tag, whatever its
  // source.
  p.auth_type = models::AuthType::Agent;
  p.color_tag = storage::kSshConfigColor;
  return p;
}

// Reads a registry export's "dword:" value as hex. "dword:0000ffff" gives 65535. A '+', leading
// zeros and either letter case are accepted, and a value above 0xFFFFFFFF or any non-hex character
// gives nullopt.
std::optional<std::uint32_t> parse_reg_dword(std::string_view text) {
  if (!text.starts_with("dword:")) return std::nullopt;
  text.remove_prefix(6);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (!is_hex(c)) return std::nullopt;
    n = n * 16 + static_cast<std::uint64_t>(hex_value(c));
    if (n > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<std::string> parse_reg_string(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) return std::nullopt;
      out.push_back(text[++i]);
    } else if (c == '"') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Accepts only a string holding a literal IPv4 or IPv6 address and returns it in inet_ntop's form.
// " 2001:DB8::1 " becomes "2001:db8::1".
std::optional<std::string> cloud_ip(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text(core::trim(value.get_ref<const std::string&>()));
  char buf[INET6_ADDRSTRLEN];
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::uint32_t v = ntohl(a4.s_addr);
    if (v == 0 || (v >> 24) == 127 || (v >> 16) == 0xA9FE || (v >> 28) == 0xE || v == 0xFFFFFFFFu) return std::nullopt;
    return std::string(inet_ntop(AF_INET, &a4, buf, sizeof buf));
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
    static const in6_addr kAny = IN6ADDR_ANY_INIT;
    const auto* b = a6.s6_addr;
    // Refuses the unspecified address, loopback, fe80::/10 link-local and ff00::/8 multicast.
    if (std::equal(b, b + 16, kAny.s6_addr) || std::equal(b, b + 16, kLoopback.s6_addr) ||
        (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF)
      return std::nullopt;
    return std::string(inet_ntop(AF_INET6, &a6, buf, sizeof buf));
  }
  return std::nullopt;
}

// A UTF-16 byte order mark selects UTF-16 in that byte order, and the text is re-encoded as UTF-8.
// Otherwise a UTF-8 mark is dropped and the bytes must be valid UTF-8. Any failure throws
// core::Error.
std::string decode_session_bytes(std::string_view data) {
  if (data.size() >= 2 && ((data[0] == '\xFF' && data[1] == '\xFE') || (data[0] == '\xFE' && data[1] == '\xFF'))) {
    const bool little = data[0] == '\xFF';
    // The size includes the two mark bytes, so an odd size means a half code unit at the end.
    if (data.size() % 2 != 0) throw core::Error("Incomplete UTF-16 code unit");
    auto unit = [&](std::size_t i) -> char32_t {
      auto lo = static_cast<unsigned char>(data[i + (little ? 0 : 1)]);
      auto hi = static_cast<unsigned char>(data[i + (little ? 1 : 0)]);
      return static_cast<char32_t>(hi << 8 | lo);
    };
    std::string out;
    out.reserve(data.size() / 2);
    for (std::size_t i = 2; i < data.size(); i += 2) {
      char32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        char32_t low = i + 2 < data.size() ? unit(i + 2) : 0;
        if (low < 0xDC00 || low > 0xDFFF) throw core::Error("invalid utf-16: lone surrogate found");
        // Joins a pair into one code point: D83D followed by DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. A high surrogate in the last unit reads its partner as 0 and throws.
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        throw core::Error("invalid utf-16: lone surrogate found");
      }
      core::append_utf8(u, out);
    }
    return out;
  }
  if (data.size() >= 3 && data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  if (!core::is_valid_utf8(data)) throw core::Error("stream did not contain valid UTF-8");
  return std::string(data);
}

// Opened first, then judged by what was opened: a FIFO or a device is never waited on or read.
std::string read_session_text(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO writer. The type and size are then checked
  // with fstat on this same descriptor, not on the path.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) throw core::os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw core::os_error(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kSessionFileLimit)
    throw core::Error("Session file is not a small regular file");
  // Reads into a buffer one byte larger than the limit. A file that grew after fstat then fills
  // the extra byte and is refused, instead of being cut short without notice.
  std::string data(kSessionFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried; any other failure throws with its errno.
      if (errno == EINTR) continue;
      throw core::os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kSessionFileLimit) throw core::Error("Session file exceeded its size limit");
  data.resize(got);
  return decode_session_bytes(data);
}

// Returns nullopt when the first non-blank line is not a registry export header, when no session
// key is found, or when a session key would go past kEntryLimit. Any of these makes the whole file
// Unsupported.
std::optional<ParsedSource> parse_putty_reg(std::string_view text, const std::string& default_user) {
  auto lines = trimmed_lines(text);
  auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); });
  if (first == lines.end() || (*first != "REGEDIT4" && *first != "Windows Registry Editor Version 5.00"))
    return std::nullopt;
  std::vector<PuttySession> sessions;
  bool open = false;
  for (auto it = first + 1; it != lines.end(); ++it) {
    std::string_view line = *it;
    // Any bracketed line closes the current section. Value lines are then ignored until a key
    // under the sessions prefix opens a new session.
    if (line.starts_with('[')) {
      open = false;
      if (!line.ends_with(']') || line.size() < 2) continue;
      std::string_view key = line.substr(1, line.size() - 2);
      if (key.size() <= kPuttySessionsKey.size() ||
          !core::equals_ascii_ci(key.substr(0, kPuttySessionsKey.size()), kPuttySessionsKey))
        continue;
      std::string_view rest = key.substr(kPuttySessionsKey.size());
      // Deeper keys under a session are not sessions, and their values are not mixed into the
      // session above them.
      if (rest.find('\\') != std::string_view::npos) continue;
      if (sessions.size() == kEntryLimit) return std::nullopt;
      PuttySession session;
      session.name = decode_session_name(rest).value_or(std::string(rest));
      sessions.push_back(std::move(session));
      open = true;
      continue;
    }
    if (!open) continue;
    auto nv = name_value(line);
    if (!nv) continue;
    auto& s = sessions.back();
    const auto& [name, value] = *nv;
    // name_value lower-cases the quoted name with its quotes, so "PortNumber" is matched as
    // "\"portnumber\"".
    if (name == "\"proxymethod\"") {
      auto v = parse_reg_dword(value);
      if (!(v && *v == 0)) s.proxied = true;
    } else if (name == "\"portnumber\"") {
      auto v = parse_reg_dword(value);
      // A later PortNumber line replaces an earlier one, clearing or setting bad_port to match.
      s.bad_port = !(v && *v >= 1 && *v <= 65535);
      s.port = s.bad_port ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v));
    } else if (name == "\"hostname\"") {
      s.host_name = parse_reg_string(value);
    } else if (name == "\"username\"") {
      s.user_name = parse_reg_string(value);
    } else if (name == "\"protocol\"") {
      s.protocol = parse_reg_string(value);
    }
  }
  if (sessions.empty()) return std::nullopt;
  ParsedSource out{{}, 0, ProfileFormat::Putty};
  for (const auto& s : sessions) {
    SkipReason why{};
    if (auto p = s.profile(default_user, &why)) out.hosts.push_back(std::move(*p));
    else out.skip(s.name, why);
  }
  return out;
}

// Reads a single session: the last host, port and protocol under [Connection] and the last
// UserName under [Connection:Authentication], with section and key names compared
// case-insensitively. The label is the caller's file stem.
std::optional<ParsedSource> parse_xshell(std::string_view text, const std::string& label, const std::string& default_user) {
  std::string section;
  std::optional<std::string> host, port_text, protocol, user;
  for (std::string_view line : trimmed_lines(text)) {
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = core::ascii_lower(line.substr(1, line.size() - 2));
      continue;
    }
    auto nv = name_value(line);
    if (!nv) continue;
    const auto& [name, value] = *nv;
    if (section == "connection") {
      if (name == "host") host = std::string(value);
      else if (name == "port") port_text = std::string(value);
      else if (name == "protocol") protocol = std::string(value);
    } else if (section == "connection:authentication" && name == "username") {
      user = std::string(value);
    }
  }
  std::uint16_t port = 22;
  if (port_text) {
    auto parsed = parse_xshell_port(*port_text);
    // An unreadable port, a missing host or a protocol other than SSH or SSH2 rejects the whole
    // file rather than skipping an entry.
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  if (!protocol || !(core::equals_ascii_ci(*protocol, "ssh") || core::equals_ascii_ci(*protocol, "ssh2")) || !host)
    return std::nullopt;
  auto p = build_profile(label, *host, port, user, ProfileFormat::Xshell, default_user);
  if (!p) return std::nullopt;
  return ParsedSource{{std::move(*p)}, 0, ProfileFormat::Xshell};
}

std::optional<ParsedSource> parse_inventory(std::string_view text, const std::string& default_user) {
  // Parses with exceptions off, so malformed JSON gives a discarded value and then nullopt instead
  // of throwing.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  ParsedSource out;
  std::vector<const Json*> entries;
  std::optional<SaveHostPayload> (*reader)(const Json&, const std::string&, std::string&, SkipReason&) = nullptr;
  // An object with a Reservations array is read as EC2 output. Otherwise the top level must be an
  // array, and the first detector in the order Azure then DigitalOcean that matches any element
  // picks the reader for every element.
  if (const Json* reservations = member(doc, "Reservations"); reservations && reservations->is_array()) {
    out.format = ProfileFormat::CloudAws;
    reader = &aws_profile;
    for (const auto& r : *reservations) {
      const Json* instances = member(r, "Instances");
      if (!instances || !instances->is_array()) continue;
      for (const auto& i : *instances) entries.push_back(&i);
    }
  } else {
    if (!doc.is_array()) return std::nullopt;
    if (std::any_of(doc.begin(), doc.end(), is_azure_vm)) {
      out.format = ProfileFormat::CloudAzure;
      reader = &azure_profile;
    } else if (std::any_of(doc.begin(), doc.end(), is_digitalocean_droplet)) {
      out.format = ProfileFormat::CloudDigitalOcean;
      reader = &digitalocean_profile;
    } else {
      return std::nullopt;
    }
    // Every element is passed to the chosen reader, so elements of another shape are counted as
    // skips rather than dropped without a trace.
    for (const auto& e : doc) entries.push_back(&e);
  }
  for (const Json* e : entries) {
    // The limit counts hosts and skips together. Reaching it before the next entry rejects the
    // whole file.
    if (out.hosts.size() + out.skipped >= kEntryLimit) return std::nullopt;
    std::string label;
    SkipReason why{};
    if (auto p = reader(*e, default_user, label, why)) out.hosts.push_back(std::move(*p));
    else out.skip(std::move(label), why);
  }
  return out;
}

namespace {

SkipReason config_skip_reason(storage::ConfigSkip reason) {
  switch (reason) {
    case storage::ConfigSkip::NotNamed: return SkipReason::NotNamed;
    case storage::ConfigSkip::ProxyCommand: return SkipReason::Proxy;
    case storage::ConfigSkip::ProxyJump: return SkipReason::JumpHost;
    case storage::ConfigSkip::Port: return SkipReason::Port;
  }
  // Reached only for a value outside the listed enumerators.
  return SkipReason::NotNamed;
}

}  // namespace

std::variant<ParsedSource, FileIssue> parse_source(const fs::path& path, const core::Environment& env) {
  // The extension loses its dot and is ASCII lower-cased. One that is not valid UTF-8 is cleared,
  // so that file is read as an ssh config.
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!core::is_valid_utf8(ext)) ext.clear();
  ext = core::ascii_lower(ext);
  // A .xts archive is reported without being opened.
  if (ext == "xts") return FileIssue::XshellArchive;
  const std::string default_user = storage::default_ssh_user(env);

  std::optional<ParsedSource> parsed;
  if (ext == "reg" || ext == "xsh" || ext == "json") {
    std::string text;
    try {
      text = read_session_text(path);
    } catch (const core::Error&) {
      return FileIssue::Unreadable;
    }
    if (ext == "reg") {
      parsed = parse_putty_reg(text, default_user);
    } else if (ext == "xsh") {
      std::string stem = path.stem().string();
      // An empty or non-UTF-8 stem falls back to the label "Xshell".
      parsed = parse_xshell(text, stem.empty() || !core::is_valid_utf8(stem) ? "Xshell" : stem, default_user);
    } else {
      parsed = parse_inventory(text, default_user);
    }
    if (!parsed) return FileIssue::Unsupported;
  } else {
    // Files with any other extension, or none, go to the ssh config parser. A core::Error from it
    // is reported as UnsafeConfig, and its skipped aliases keep their names with mapped reasons.
    try {
      auto hosts = storage::parse_ssh_config_file(path, env);
      parsed = ParsedSource{std::move(hosts.hosts), 0, ProfileFormat::OpenSsh};
      for (auto& [alias, reason] : hosts.skipped_aliases) parsed->skip(std::move(alias), config_skip_reason(reason));
    } catch (const core::Error&) {
      return FileIssue::UnsafeConfig;
    }
  }
  // Runs on every parsed source, so hosts from each reader pass the same final host, label and
  // user checks before they are counted.
  final_check(*parsed);
  return std::move(*parsed);
}

namespace {

// Invalid UTF-8 is shown as U+FFFD, so any name read from a file or a path can go to the page; a
// name longer than maximum characters is cut there and ends with an ellipsis.
std::string shown_text(std::string_view name, std::size_t maximum = std::string::npos) {
  std::string shown;
  std::size_t count = 0;
  // count goes up once per code point, whether decoded or replaced. With maximum 3, "abcdef" gives
  // "abc" plus the ellipsis, while "abc" itself has no ellipsis because the loop ends before the
  // check.
  for (std::size_t i = 0; i < name.size(); ++count) {
    if (count == maximum) {
      shown += "\xE2\x80\xA6";
      break;
    }
    char32_t cp;
    std::size_t len = core::utf8_decode(name, i, &cp);
    if (len == 0) {
      shown += "\xEF\xBF\xBD";
      ++i;
    } else {
      shown.append(name, i, len);
      i += len;
    }
  }
  return shown;
}

}  // namespace

// Only the final path component is shown, passed through shown_text without a length limit.
FileReport report_file(const fs::path& path, FileIssue issue) { return {shown_text(path.filename().string()), issue}; }

core::Json preview_files(const std::vector<fs::path>& paths, const core::Environment& env, storage::HostStore& store,
                         ProfileImportState& state) {
  // The count is checked before any file is opened.
  if (paths.size() > kMaxPickedFiles)
    throw core::Error("Select up to " + std::to_string(kMaxPickedFiles) + " files at a time");
  std::vector<SaveHostPayload> profiles;
  std::vector<ProfileFormat> formats;
  Json files = Json::array();
  Json skipped = Json::array();
  std::size_t omitted = 0;
  for (const auto& path : paths) {
    // The dialog answers a place off the local disk with its URI, which is never read as a path.
    if (path.empty() || path.native().front() != '/') throw core::Error("Expected a local session file");
    auto result = parse_source(path, env);
    if (auto* issue = std::get_if<FileIssue>(&result)) {
      files.push_back(to_json(report_file(path, *issue)));
      ++omitted;
      continue;
    }
    auto& parsed = std::get<ParsedSource>(result);
    // Going past kEntryLimit across all files throws for the whole batch, unlike the per-file
    // limits that only mark a file Unsupported.
    if (profiles.size() + parsed.hosts.size() > kEntryLimit)
      throw core::Error("Imports are limited to " + std::to_string(kEntryLimit) + " profiles");
    omitted += parsed.skipped;
    // Only the shown file name is used; the issue passed here has no effect on it.
    const std::string file_name = report_file(path, FileIssue::Unsupported).file_name;
    for (const auto& entry : parsed.skipped_entries)
      skipped.push_back(core::ObjectBuilder(3)
                            .add("fileName", file_name)
                            .add("label", shown_text(entry.label, kProfileTextLimit))
                            .add("reason", std::string(kSkipReason(entry.reason)))
                            .take());
    // A file that parsed but yielded neither hosts nor skips is listed as Unsupported and counted
    // in omitted.
    if (parsed.hosts.empty() && parsed.skipped == 0) {
      files.push_back(to_json(report_file(path, FileIssue::Unsupported)));
      ++omitted;
    }
    for (auto& p : parsed.hosts) {
      profiles.push_back(std::move(p));
      // formats stays index-aligned with profiles so that each row can show the source format of
      // its profile.
      formats.push_back(parsed.format);
    }
  }
  // statuses is read by the same index as profiles, one status per profile, both for the ready
  // count and for the rows.
  auto statuses = storage::plan_file_profiles(profiles, store.list_hosts());
  std::size_t ready = 0;
  Json rows = Json::array();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto& p = profiles[i];
    if (statuses[i] == storage::FileProfileStatus::Ready) ++ready;
    rows.push_back(core::ObjectBuilder(7)
                       .add("label", p.label)
                       .add("host", p.host)
                       .add("port", p.port)
                       .add("username", p.username)
                       .add("proxyJump", p.proxy_jump ? Json(*p.proxy_jump) : Json(nullptr))
                       .add("format", std::string(kProfileFormat(formats[i])))
                       .add("status", std::string(storage::kFileProfileStatus(statuses[i])))
                       .take());
  }
  // The profiles and statuses move into the state here. The token is null when no row is Ready.
  auto token = state.offer(std::move(profiles), std::move(statuses), omitted);
  return core::ObjectBuilder(6)
      .add("token", token ? Json(*token) : Json(nullptr))
      .add("hosts", std::move(rows))
      .add("files", std::move(files))
      .add("omitted", omitted)
      .add("ready", ready)
      .add("skipped", std::move(skipped))
      .take();
}

core::Json preview_picked(const std::vector<std::string>& locations, const core::Environment& env, storage::HostStore& store,
                          ProfileImportState& state) {
  // Checked here on the strings too, before any of them is turned into a path.
  if (locations.size() > kMaxPickedFiles)
    throw core::Error("Select up to " + std::to_string(kMaxPickedFiles) + " files at a time");
  // Each entry is checked in its turn, just before its file is read.
  return preview_files(std::vector<fs::path>(locations.begin(), locations.end()), env, store, state);
}

std::optional<std::string> ProfileImportState::offer(std::vector<models::SaveHostPayload> profiles,
                                                     std::vector<storage::FileProfileStatus> statuses,
                                                     std::size_t omitted) {
  // The pending preview is built outside the lock, and the lock covers only the swap. An offer
  // with no Ready status still clears any earlier pending preview.
  bool any_ready = std::find(statuses.begin(), statuses.end(), storage::FileProfileStatus::Ready) != statuses.end();
  std::optional<PendingPreview> next;
  if (any_ready)
    next = PendingPreview{core::new_uuid_v4(*random_), std::move(profiles), std::move(statuses), clock_->now_mono(), omitted};
  std::lock_guard lock(mutex_);
  pending_ = std::move(next);
  if (!pending_) return std::nullopt;
  return pending_->token.to_string();
}

PendingPreview ProfileImportState::take(const core::Uuid& token) {
  std::lock_guard lock(mutex_);
  // A wrong token and a missing preview give the same error. Only the latest offer can be taken,
  // and only once.
  if (!pending_ || pending_->token != token) throw core::Error("Preview the import again");
  // Uses the monotonic clock, so a change to the wall clock neither ends a preview early nor keeps
  // it alive longer.
  if (clock_->now_mono() - pending_->created > kPreviewLifetime) {
    pending_.reset();
    throw core::Error("Import preview expired. Select the files again.");
  }
  // Moved out and cleared under the lock, so a second take with the same token fails.
  PendingPreview taken = std::move(*pending_);
  pending_.reset();
  return taken;
}

}  // namespace profile_import
