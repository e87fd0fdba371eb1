/*
 * Maps the host library's records between stored text, in-memory structs and bridge JSON. Stored
 * protocol and auth names are read leniently, falling back to defaults. A HostEntry goes out
 * either as a JSON value through to_json or, for long listings, through text_of, which borrows its
 * strings as views, and append_json, which writes the same compact bytes directly; entry_of copies
 * a view record back into owned strings. The read_ functions check incoming payloads through
 * read::Struct, marking each key required or optional by its index in a key list.
 */
#include "models/hosts.h"

#include <charconv>

#include "core/text.h"

namespace models {

using core::Json;
namespace read = core::read;

HostProtocol host_protocol_from_str(std::string_view stored) {
  // What the store writes is already lower-case: a listing of many rows skips the lowering.
  if (stored == "ssh") return HostProtocol::Ssh;
  if (stored == "ftp") return HostProtocol::Ftp;
  if (stored == "ftps") return HostProtocol::Ftps;
  // Only text that missed an exact match pays for unicode_lower; after that "FTPS" gives Ftps,
  // while "sftp", "SSH" or an empty string all fall to Ssh.
  std::string lower = core::unicode_lower(stored);
  if (lower == "ftps") return HostProtocol::Ftps;
  if (lower == "ftp") return HostProtocol::Ftp;
  return HostProtocol::Ssh;
}

AuthType auth_type_from_str(std::string_view stored) {
  // The table index equals the enum value because the names follow declaration order; after that a
  // lower-cased copy is compared, so "KEY" gives Key, and anything unknown, including empty text,
  // gives Password.
  for (std::size_t i = 0; i < kAuthType.names.size(); ++i)
    if (stored == kAuthType.names[i]) return static_cast<AuthType>(i);
  std::string lower = core::unicode_lower(stored);
  if (lower == "interactive") return AuthType::Interactive;
  if (lower == "agent") return AuthType::Agent;
  if (lower == "key") return AuthType::Key;
  return AuthType::Password;
}

using core::optional_text;

Json to_json(const HostEntry& v) {
  // 17 is the number of add calls below.
  core::ObjectBuilder b(17);
  b.add("id", v.id)
      .add("label", v.label)
      .add("group", v.group)
      .add("folderId", optional_text(v.folder_id))
      .add("protocol", kHostProtocol(v.protocol))
      .add("host", v.host)
      .add("port", v.port)
      .add("username", v.username)
      .add("authType", kAuthType(v.auth_type))
      .add("hasPassword", v.has_password)
      .add("privateKeyPath", optional_text(v.private_key_path))
      .add("hasPassphrase", v.has_passphrase)
      .add("ftpsImplicit", v.ftps_implicit)
      .add("defaultRemoteDir", optional_text(v.default_remote_dir))
      .add("proxyJump", optional_text(v.proxy_jump))
      .add("colorTag", v.color_tag)
      .add("lastConnectedAt", optional_text(v.last_connected_at));
  return b.take();
}

HostEntryText text_of(const HostEntry& v) {
  // The views point into v, so the result is valid only while v is alive and its strings are
  // unchanged.
  auto opt = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  // The braces fill the fields by position, so this order must follow HostEntryText's
  // declarations; a swap between fields of the same type would compile and put values in the wrong
  // fields.
  return HostEntryText{v.id,          v.label,          v.group,
                       opt(v.folder_id), v.protocol,    v.host,
                       v.port,        v.username,       v.auth_type,
                       v.has_password, opt(v.private_key_path), v.has_passphrase,
                       v.ftps_implicit, opt(v.default_remote_dir), opt(v.proxy_jump),
                       v.color_tag,   opt(v.last_connected_at)};
}

HostEntry entry_of(const HostEntryText& v) {
  auto opt = [](const std::optional<std::string_view>& text) -> std::optional<std::string> {
    if (!text) return std::nullopt;
    return std::string(*text);
  };
  // Each view is copied into a new string, so the result no longer depends on v; it is positional
  // in the same way as text_of.
  return HostEntry{std::string(v.id),       std::string(v.label),        std::string(v.group),
                   opt(v.folder_id),        v.protocol,                  std::string(v.host),
                   v.port,                  std::string(v.username),     v.auth_type,
                   v.has_password,          opt(v.private_key_path),     v.has_passphrase,
                   v.ftps_implicit,         opt(v.default_remote_dir),   opt(v.proxy_jump),
                   std::string(v.color_tag), opt(v.last_connected_at)};
}

namespace {

void optional_value(std::string& out, const std::optional<std::string_view>& text) {
  // An absent value becomes the bare literal null and a present one a JSON string, matching what
  // optional_text yields in to_json.
  if (text)
    core::append_json_string(out, *text);
  else
    out += "null";
}

void flag_value(std::string& out, bool flag) { out += flag ? "true" : "false"; }

}  // namespace

// Keys and separators in the record's order; to_json above is the definition, and a test holds
// the two to the same bytes.
void append_json(std::string& out, const HostEntryText& v) {
  out += "{\"id\":";
  core::append_json_string(out, v.id);
  out += ",\"label\":";
  core::append_json_string(out, v.label);
  out += ",\"group\":";
  core::append_json_string(out, v.group);
  out += ",\"folderId\":";
  optional_value(out, v.folder_id);
  out += ",\"protocol\":";
  core::append_json_string(out, kHostProtocol(v.protocol));
  out += ",\"host\":";
  core::append_json_string(out, v.host);
  out += ",\"port\":";
  // A 16-bit port has at most 5 digits (65535), so 8 bytes always hold it.
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v.port);
  out.append(digits, end);
  out += ",\"username\":";
  core::append_json_string(out, v.username);
  out += ",\"authType\":";
  core::append_json_string(out, kAuthType(v.auth_type));
  out += ",\"hasPassword\":";
  flag_value(out, v.has_password);
  out += ",\"privateKeyPath\":";
  optional_value(out, v.private_key_path);
  out += ",\"hasPassphrase\":";
  flag_value(out, v.has_passphrase);
  out += ",\"ftpsImplicit\":";
  flag_value(out, v.ftps_implicit);
  out += ",\"defaultRemoteDir\":";
  optional_value(out, v.default_remote_dir);
  out += ",\"proxyJump\":";
  optional_value(out, v.proxy_jump);
  out += ",\"colorTag\":";
  core::append_json_string(out, v.color_tag);
  out += ",\"lastConnectedAt\":";
  optional_value(out, v.last_connected_at);
  out += '}';
}

Json to_json(const FolderEntry& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["parentId"] = optional_text(v.parent_id);
  return j;
}

Json to_json(const HostKeyChallenge& v) {
  Json j = Json::object();
  j["status"] = v.status;
  j["hostPort"] = v.host_port;
  j["algorithm"] = v.algorithm;
  j["fingerprint"] = v.fingerprint;
  j["expectedFingerprint"] = optional_text(v.expected_fingerprint);
  // hop and total are written only when set; when unset their keys are left out, unlike
  // expectedFingerprint, which is written as null.
  if (v.hop) j["hop"] = *v.hop;
  if (v.total) j["total"] = *v.total;
  return j;
}

FolderEntry read_folder_entry(const Json& v) {
  FolderEntry r;
  read::Struct s(v, "FolderEntry", {"id", "name", "parentId"});
  s.required(0, [&](const Json& x) { r.id = read::string(x); });
  s.required(1, [&](const Json& x) { r.name = read::string(x); });
  // parentId is optional, so the missing key leaves parent_id empty for a top-level folder.
  s.optional(2, [&](const Json& x) { r.parent_id = read::string(x); });
  s.finish();
  return r;
}

SaveHostPayload read_save_host_payload(const Json& v) {
  SaveHostPayload r;
  // Each index passed to required or optional below is a position in this list, so the list and
  // the indices must change together; for example, index 17 is colorTag.
  read::Struct s(v, "SaveHostPayload",
                 {"id", "label", "group", "folderId", "protocol", "host", "port", "username", "authType", "password",
                  "clearPassword", "privateKeyPath", "passphrase", "clearPassphrase", "ftpsImplicit",
                  "defaultRemoteDir", "proxyJump", "colorTag"});
  s.optional(0, [&](const Json& x) { r.id = read::string(x); });
  s.required(1, [&](const Json& x) { r.label = read::string(x); });
  s.required(2, [&](const Json& x) { r.group = read::string(x); });
  s.optional(3, [&](const Json& x) { r.folder_id = read::string(x); });
  s.required(4, [&](const Json& x) { r.protocol = kHostProtocol.read(x); });
  s.required(5, [&](const Json& x) { r.host = read::string(x); });
  s.required(6, [&](const Json& x) { r.port = read::u16(x); });
  s.required(7, [&](const Json& x) { r.username = read::string(x); });
  s.required(8, [&](const Json& x) { r.auth_type = kAuthType.read(x); });
  // The password and the clearPassword flag are read as separate fields, so a payload can carry
  // either one, both or neither; the same holds for passphrase and clearPassphrase.
  s.optional(9, [&](const Json& x) { r.password = read::string(x); });
  s.optional(10, [&](const Json& x) { r.clear_password = read::boolean(x); });
  s.optional(11, [&](const Json& x) { r.private_key_path = read::string(x); });
  s.optional(12, [&](const Json& x) { r.passphrase = read::string(x); });
  s.optional(13, [&](const Json& x) { r.clear_passphrase = read::boolean(x); });
  s.optional(14, [&](const Json& x) { r.ftps_implicit = read::boolean(x); });
  s.optional(15, [&](const Json& x) { r.default_remote_dir = read::string(x); });
  s.optional(16, [&](const Json& x) { r.proxy_jump = read::string(x); });
  s.required(17, [&](const Json& x) { r.color_tag = read::string(x); });
  s.finish();
  return r;
}

QuickConnectConfig read_quick_connect_config(const Json& v) {
  QuickConnectConfig r;
  // The key list follows the same index rule as the save payload; it has no id, label, folder,
  // route or colour, so from_quick_config turns it into a direct connection.
  read::Struct s(v, "QuickConnectConfig",
                 {"protocol", "host", "port", "username", "authType", "password", "privateKeyPath", "passphrase",
                  "ftpsImplicit"});
  s.required(0, [&](const Json& x) { r.protocol = kHostProtocol.read(x); });
  s.required(1, [&](const Json& x) { r.host = read::string(x); });
  s.required(2, [&](const Json& x) { r.port = read::u16(x); });
  s.required(3, [&](const Json& x) { r.username = read::string(x); });
  s.required(4, [&](const Json& x) { r.auth_type = kAuthType.read(x); });
  s.optional(5, [&](const Json& x) { r.password = read::string(x); });
  s.optional(6, [&](const Json& x) { r.private_key_path = read::string(x); });
  s.optional(7, [&](const Json& x) { r.passphrase = read::string(x); });
  s.optional(8, [&](const Json& x) { r.ftps_implicit = read::boolean(x); });
  s.finish();
  return r;
}

}  // namespace models
