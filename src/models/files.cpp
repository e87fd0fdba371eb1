/*
 * Orders file listings and turns the file-manager, transfer and remote-text records into JSON for
 * the bridge, and reads back the one incoming encoding record. A listing has two writers: to_json
 * builds a value tree, while listing_json_text streams the same compact bytes directly, so the two
 * must change together key for key. Enumerations go out through their names tables, and absent
 * optional text becomes null.
 */
#include "models/files.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace models {

using core::Json;
namespace read = core::read;

using core::optional_text;

void sort_file_entries(std::vector<FileEntry>& entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  // Each name is lower-cased once here instead of inside the comparator, where it would be redone
  // on every comparison; the sort then permutes indices, so the entries themselves are moved only
  // once.
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(core::unicode_lower(entries[i].name), i);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // When exactly one of the two is a directory, a sorts first only if it is that directory;
    // otherwise the lower-cased names decide.
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a].first < keys[b].first;
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  // Moving leaves the old entries empty, but entries is replaced as a whole on the next line, so
  // none of them is read again.
  for (auto i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

Json to_json(const FileEntry& v) {
  core::ObjectBuilder b(6);
  b.add("name", v.name)
      .add("path", v.path)
      .add("isDir", v.is_dir)
      .add("size", v.size)
      .add("modified", optional_text(v.modified))
      .add("permissions", optional_text(v.permissions));
  return b.take();
}

Json to_json(const std::vector<FileEntry>& v) {
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(v.size());
  for (const auto& e : v) arr.push_back(to_json(e));
  return arr;
}

namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    core::append_json_string(out, *text);
  else
    out += "null";
}

}  // namespace

// Keys and separators in the record's order; to_json above is the definition, and a test holds
// the two to the same bytes.
std::string listing_json_text(const std::vector<FileEntry>& entries) {
  std::string out;
  std::size_t estimate = 2;
  // The estimate allows 100 bytes per entry for keys, punctuation and short values, plus its name
  // and path; for example, two entries with 10-byte names and 20-byte paths reserve 2 + 2 × 130 =
  // 262 bytes, and escapes or long text only cause the buffer to grow.
  for (const auto& e : entries) estimate += 100 + e.name.size() + e.path.size();
  out.reserve(estimate);
  out += '[';
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    core::append_json_string(out, e.name);
    out += ",\"path\":";
    core::append_json_string(out, e.path);
    out += e.is_dir ? ",\"isDir\":true,\"size\":" : ",\"isDir\":false,\"size\":";
    // An unsigned 64-bit value has at most 20 decimal digits, so 24 bytes always hold it.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, e.size);
    out.append(digits, end);
    out += ",\"modified\":";
    append_optional_text(out, e.modified);
    out += ",\"permissions\":";
    append_optional_text(out, e.permissions);
    out += '}';
  }
  out += ']';
  return out;
}

Json to_json(const TransferProgressEvent& v) {
  Json j = Json::object();
  j["taskId"] = v.task_id;
  j["bytesTransferred"] = v.bytes_transferred;
  j["totalBytes"] = v.total_bytes;
  j["speedBytesPerSec"] = v.speed_bytes_per_sec;
  j["status"] = kTransferStatus(v.status);
  j["error"] = optional_text(v.error);
  return j;
}

Json to_json(const RemoteConnectResult& v) {
  Json j = Json::object();
  j["connId"] = v.conn_id;
  j["initialDir"] = v.initial_dir;
  return j;
}

Json to_json(const RemoteText& v) {
  Json j = Json::object();
  j["text"] = v.text;
  j["revision"] = v.revision;
  j["lineEndings"] = kLineEndings(v.line_endings);
  j["hasBom"] = v.has_bom;
  j["readOnly"] = v.read_only;
  return j;
}

Json to_json(const RemoteTextError& v) {
  // Keys in sorted order: "code" comes before "detail" and "path".
  Json j = Json::object();
  j["code"] = kRemoteTextErrorCode(v.code);
  // Only Io carries detail and only Cleanup carries path; every other code is sent as the code
  // alone.
  if (v.code == RemoteTextErrorCode::Io) j["detail"] = v.detail;
  if (v.code == RemoteTextErrorCode::Cleanup) j["path"] = v.path;
  return j;
}

RemoteTextEncoding read_remote_text_encoding(const Json& v) {
  RemoteTextEncoding r;
  // The indices given to required below are positions in this key list, so 0 is lineEndings and 1
  // is hasBom.
  read::Struct s(v, "RemoteTextEncoding", {"lineEndings", "hasBom"});
  s.required(0, [&](const Json& x) { r.line_endings = kLineEndings.read(x); });
  s.required(1, [&](const Json& x) { r.has_bom = read::boolean(x); });
  s.finish();
  return r;
}

}  // namespace models
