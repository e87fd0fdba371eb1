/*
 * Converts the results of key generation, backup and profile import, update checks and AI chat
 * into JSON for the bridge, and reads update manifests and chat messages back. Writers set keys
 * one by one on a Json object, turning absent text into null through optional_text and
 * enumerations into the names from their tables. Readers walk a fixed key list with read::Struct,
 * and each index argument names a position in that list. Nested records, such as preview rows and
 * manifest platforms, go through the matching single-record function.
 */
#include "models/services.h"

namespace models {

using core::Json;
namespace read = core::read;

using core::optional_text;

Json to_json(const GeneratedKeypair& v) {
  Json j = Json::object();
  j["privateKeyPath"] = v.private_key_path;
  j["publicKeyPath"] = v.public_key_path;
  j["publicKey"] = v.public_key;
  j["fingerprint"] = v.fingerprint;
  return j;
}

Json to_json(const BackupImportSummary& v) {
  Json j = Json::object();
  j["foldersImported"] = v.folders_imported;
  j["hostsImported"] = v.hosts_imported;
  j["hostsSkipped"] = v.hosts_skipped;
  return j;
}

Json to_json(const ProfileRow& v) {
  Json j = Json::object();
  j["label"] = v.label;
  j["host"] = v.host;
  j["port"] = v.port;
  j["username"] = v.username;
  j["proxyJump"] = optional_text(v.proxy_jump);
  j["format"] = kProfileFormat(v.format);
  j["status"] = kFileProfileStatus(v.status);
  return j;
}

Json to_json(const FileReport& v) {
  Json j = Json::object();
  j["fileName"] = v.file_name;
  j["reason"] = kFileIssue(v.reason);
  return j;
}

Json to_json(const ProfilePreview& v) {
  Json j = Json::object();
  j["token"] = optional_text(v.token);
  // Hosts and files become arrays of objects built by the matching to_json overloads; an empty
  // vector gives an empty array, not null.
  Json hosts = Json::array();
  for (const auto& h : v.hosts) hosts.push_back(to_json(h));
  j["hosts"] = std::move(hosts);
  Json files = Json::array();
  for (const auto& f : v.files) files.push_back(to_json(f));
  j["files"] = std::move(files);
  j["omitted"] = v.omitted;
  j["ready"] = v.ready;
  return j;
}

Json to_json(const ProfileImportResult& v) {
  Json j = Json::object();
  j["imported"] = v.imported;
  j["skipped"] = v.skipped;
  return j;
}

// Every key is written on each result, with absent optional values written as null, so the
// interface always receives the same set of keys.
Json to_json(const UpdateCheckResult& v) {
  Json j = Json::object();
  j["hasUpdate"] = v.has_update;
  j["currentVersion"] = v.current_version;
  j["latestVersion"] = v.latest_version;
  j["pubDate"] = optional_text(v.pub_date);
  j["mandatory"] = v.mandatory;
  j["notes"] = v.notes;
  j["notesEn"] = optional_text(v.notes_en);
  j["downloadUrl"] = optional_text(v.download_url);
  j["sha256"] = optional_text(v.sha256);
  j["homepage"] = optional_text(v.homepage);
  j["platformKey"] = v.platform_key;
  j["manifestUrl"] = v.manifest_url;
  return j;
}

Json to_json(const UpdateDownloadProgress& v) {
  Json j = Json::object();
  j["downloadedBytes"] = v.downloaded_bytes;
  // An unknown total or percent is sent as null rather than left out; percent is cast to an
  // unsigned 64-bit number before it becomes a JSON value.
  j["totalBytes"] = v.total_bytes ? Json(*v.total_bytes) : Json(nullptr);
  j["percent"] = v.percent ? Json(static_cast<std::uint64_t>(*v.percent)) : Json(nullptr);
  j["stage"] = v.stage;
  return j;
}

Json to_json(const AiChatMessage& v) {
  Json j = Json::object();
  j["content"] = v.content;
  j["role"] = v.role;
  return j;
}

Json to_json(const AiChatReply& v) {
  Json j = Json::object();
  j["content"] = v.content;
  j["reasoning"] = optional_text(v.reasoning);
  j["model"] = v.model;
  return j;
}

PlatformAsset read_platform_asset(const Json& v) {
  PlatformAsset r;
  read::Struct s(v, "PlatformAsset", {"url", "sha256"});
  s.required(0, [&](const Json& x) { r.url = read::string(x); });
  // sha256 is optional, so an asset may arrive with only its url.
  s.optional(1, [&](const Json& x) { r.sha256 = read::string(x); });
  s.finish();
  return r;
}

UpdateManifest read_update_manifest(const Json& v) {
  UpdateManifest r;
  read::Struct s(v, "UpdateManifest", {"version", "pubDate", "mandatory", "notes", "notesEn", "homepage", "platforms"});
  s.required(0, [&](const Json& x) { r.version = read::string(x); });
  s.optional(1, [&](const Json& x) { r.pub_date = read::string(x); });
  // These three have defaults but accept no null.
  s.defaulted(2, [&](const Json& x) { r.mandatory = read::boolean(x); });
  s.defaulted(3, [&](const Json& x) { r.notes = read::string(x); });
  s.optional(4, [&](const Json& x) { r.notes_en = read::string(x); });
  s.optional(5, [&](const Json& x) { r.homepage = read::string(x); });
  // Each member of the platforms object becomes an entry of r.platforms under its own key, read by
  // read_platform_asset; a value that is not an object is reported through read::invalid_type as
  // not being a map.
  s.defaulted(6, [&](const Json& x) {
    if (!x.is_object()) read::invalid_type(x, "a map");
    for (auto it = x.begin(); it != x.end(); ++it) r.platforms[it.key()] = read_platform_asset(it.value());
  });
  s.finish();
  return r;
}

AiChatMessage read_ai_chat_message(const Json& v) {
  AiChatMessage r;
  read::Struct s(v, "AiChatMessage", {"role", "content"});
  // Both role and content are required keys, and the index arguments refer to this list's order,
  // not to the order to_json writes.
  s.required(0, [&](const Json& x) { r.role = read::string(x); });
  s.required(1, [&](const Json& x) { r.content = read::string(x); });
  s.finish();
  return r;
}

// Applies read_ai_chat_message to each element of the list through read::list.
std::vector<AiChatMessage> read_ai_chat_messages(const Json& v) {
  return read::list<AiChatMessage>(v, read_ai_chat_message);
}

}  // namespace models
