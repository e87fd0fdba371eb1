/*
 * Moves workspace documents between dialogs and disk. Saving suggests a name built from the
 * workspace name and writes through a staged file. Opening reads a bounded regular file, requires
 * UTF-8 and strips leading byte-order marks. check_workspace_document is the separate content
 * check for size, JSON, format and version.
 */
#include "user_files/workspace_files.h"

#include <sys/stat.h>


#include "core/error.h"
#include "core/json.h"
#include "core/staged_file.h"
#include "core/text.h"
#include "core/uuid.h"

namespace workspace_files {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The caller has already checked that a result exists. Only the first picked entry is used, and it
// must be an absolute path.
std::string local_path(const bridge::FileDialogResult& picked) {
  const std::string location = picked->empty() ? std::string() : picked->front();
  if (location.empty() || location.front() != '/') throw core::Error("Expected a local file path");
  return location;
}

bridge::FileDialogRequest dialog(bridge::FileDialogKind kind, std::optional<std::string> suggested) {
  bridge::FileDialogRequest request;
  request.kind = kind;
  request.filters.push_back({kFilterName, {"json"}});
  request.suggested_name = std::move(suggested);
  return request;
}

}  // namespace

void check_workspace_document(std::string_view document) {
  if (document.size() > kMaxWorkspaceFileBytes) throw core::Error(kTooLarge);
  // The JSON reader would skip a byte-order mark without a word; a document is plain JSON text.
  if (document.starts_with(kByteOrderMark))
    throw core::Error("syntax error while parsing value - invalid literal; last read: '<U+FEFF>'");
  core::Json value;
  try {
    value = core::parse_json(document);
  } catch (const core::ReadError& e) {
    throw core::Error(e.what());
  }
  if (!value.is_object()) throw core::Error(kUnsupported);
  auto format = value.find("format");
  auto version = value.find("version");
  // An integer 1 only: 1.0 and 1e0 are read as floating point and do not count.
  const bool ok = format != value.end() && format->is_string() && format->get_ref<const std::string&>() == kWorkspaceFormat &&
                  version != value.end() && version->is_number_integer() && version->get<std::int64_t>() == 1;
  if (!ok) throw core::Error(kUnsupported);
}

// Bytes outside ASCII are dropped because their char value is not in any range here. "My Server
// #2" traces to "my-server-2". The 60 cap counts kept characters before trimming, so the result
// can be shorter.
std::string workspace_slug(std::string_view name) {
  std::string slug;
  for (char c : name) {
    if (slug.size() == kMaxSlugChars) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      slug.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == ' ') {
      slug.push_back('-');
    }
  }
  const auto edge = [](char c) { return c == '-' || c == '_'; };
  std::size_t begin = 0;
  std::size_t end = slug.size();
  while (begin < end && edge(slug[begin])) ++begin;
  while (end > begin && edge(slug[end - 1])) --end;
  return slug.substr(begin, end - begin);
}

std::string default_file_name(std::string_view name) {
  const std::string slug = workspace_slug(name);
  return slug.empty() ? "tarnwick-workspace.json" : "tarnwick-" + slug + ".json";
}

void write_workspace_file(const std::string& path, std::string_view text) {
  // Each write gets a fresh id in the temporary name, so two saves beside the same destination do
  // not share a staging file.
  core::write_through_staged(path, ".tarnwick-" + core::new_id() + ".tmp", text, 0666);
}

std::string read_workspace_file(const std::string& path) {
  core::BoundedFile file;
  try {
    file = core::read_bounded_regular_file(path, kMaxWorkspaceFileBytes);
  } catch (const core::Error&) {
    // A socket cannot be opened at all; say what is wrong with it rather than "No such device".
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw core::Error(kNotRegular);
    throw;
  }
  switch (file.status) {
    case core::BoundedRead::Ok:
      break;
    // An oversized file gets the message that names the size limit, the same message as for a
    // non-regular file.
    case core::BoundedRead::NotRegular:
    case core::BoundedRead::OverCap:
      throw core::Error(kNotRegular);
    case core::BoundedRead::GrewPastCap:
      throw core::Error(kTooLarge);
  }
  std::string& text = file.bytes;
  if (!core::is_valid_utf8(text)) throw core::Error(kNotUtf8);
  std::size_t start = 0;
  while (std::string_view(text).substr(start).starts_with(kByteOrderMark)) start += kByteOrderMark.size();
  return text.substr(start);
}

bool save_workspace(std::string_view name, std::string_view document, const PickFiles& pick) {
  auto picked = pick(dialog(bridge::FileDialogKind::Save, default_file_name(name)));
  if (!picked) return false;
  write_workspace_file(local_path(picked), document);
  return true;
}

std::optional<std::string> pick_workspace(const PickFiles& pick) {
  auto picked = pick(dialog(bridge::FileDialogKind::Open, std::nullopt));
  if (!picked) return std::nullopt;
  return read_workspace_file(local_path(picked));
}

}  // namespace workspace_files
