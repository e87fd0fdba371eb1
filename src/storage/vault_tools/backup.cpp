/*
 * Builds and restores encrypted backups of the host library. collect_backup gathers the folders,
 * parents first, and every host with its decrypted secrets, and export_backup seals that with a
 * passphrase before asking for a save location. import_backup reads a picked file and opens it
 * with the passphrase. It then hands the payload to merge_backup, which reuses folders by name,
 * skips hosts already present and maps backup folder ids to library ids.
 */
#include "storage/vault_tools/backup.h"

#include <algorithm>
#include <functional>
#include <filesystem>
#include <map>
#include <set>

#include "core/error.h"
#include "core/staged_file.h"
#include "core/text.h"

namespace vault_tools {

namespace {

// Orders folders depth-first by parent, writing each folder after its parent when that parent is
// in the list. For [B with parent A, A] the result is [A, B]. When A's parent is B and B's parent
// is A, starting at A writes B first, then A.
std::vector<models::FolderEntry> parents_first(std::vector<models::FolderEntry> folders) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < folders.size(); ++i) index.emplace(folders[i].id, i);
  std::vector<models::FolderEntry> out;
  out.reserve(folders.size());
  std::vector<int> state(folders.size(), 0);  // 0 new, 1 in progress, 2 written
  std::function<void(std::size_t)> visit = [&](std::size_t i) {
    if (state[i] != 0) return;
    state[i] = 1;
    if (folders[i].parent_id) {
      auto parent = index.find(*folders[i].parent_id);
      // A parent in progress means a cycle; the folder then goes where it stands.
      if (parent != index.end()) visit(parent->second);
    }
    state[i] = 2;
    out.push_back(folders[i]);
  };
  for (std::size_t i = 0; i < folders.size(); ++i) visit(i);
  return out;
}

std::string local_file_path(const bridge::FileDialogResult& picked) {
  // Only the first picked location is used, and it must be an absolute path that starts with '/';
  // an empty selection fails the same way.
  const std::string& location = picked->empty() ? std::string() : picked->front();
  if (location.empty() || location.front() != '/') throw core::Error("Expected a local file path");
  return location;
}

bridge::FileDialogRequest backup_dialog(bridge::FileDialogKind kind) {
  bridge::FileDialogRequest request;
  request.kind = kind;
  request.filters.push_back({kBackupFilterName, {"json"}});
  if (kind == bridge::FileDialogKind::Save) request.suggested_name = kBackupFileName;
  return request;
}


}  // namespace

// A host whose secrets cannot be read aborts the whole backup, with the host's label added to the
// error.
BackupPayload collect_backup(storage::HostStore& store) {
  BackupPayload payload;
  payload.folders = parents_first(store.list_folders());
  for (auto& entry : store.list_hosts()) {
    BackupHostRecord r;
    models::HostSecrets secrets;
    try {
      secrets = store.read_host_secrets(entry.id);
    } catch (core::Error& e) {
      e.context("Cannot read the saved password or passphrase of " + core::quoted(entry.label));
      throw;
    }
    // entry is an element of the list returned above, so its fields can be moved from.
    r.label = std::move(entry.label);
    r.group = std::move(entry.group);
    r.folder_id = std::move(entry.folder_id);
    r.protocol = entry.protocol;
    r.host = std::move(entry.host);
    r.port = entry.port;
    r.username = std::move(entry.username);
    r.auth_type = entry.auth_type;
    r.password = std::move(secrets.password);
    r.private_key_path = std::move(entry.private_key_path);
    r.passphrase = std::move(secrets.passphrase);
    r.ftps_implicit = entry.ftps_implicit;
    r.default_remote_dir = std::move(entry.default_remote_dir);
    r.proxy_jump = std::move(entry.proxy_jump);
    r.color_tag = std::move(entry.color_tag);
    payload.hosts.push_back(std::move(r));
  }
  return payload;
}

models::BackupImportSummary merge_backup(storage::HostStore& store, const BackupPayload& payload) {
  models::BackupImportSummary summary;
  const auto existing_folders = store.list_folders();
  std::map<std::string, std::string> folder_ids;  // backup id -> library id
  for (const auto& folder : payload.folders) {
    auto same = std::find_if(existing_folders.begin(), existing_folders.end(),
                             [&](const models::FolderEntry& f) { return f.name == folder.name; });
    // Folders match by name alone, wherever they sit in the tree, and no new folder is created for
    // that name.
    if (same != existing_folders.end()) {
      folder_ids[folder.id] = same->id;
      continue;
    }
    // Relies on parents coming first, as collect_backup orders them; a parent that is not yet
    // mapped leaves the new folder at the top level.
    std::optional<std::string> parent;
    if (folder.parent_id) {
      if (auto it = folder_ids.find(*folder.parent_id); it != folder_ids.end()) parent = it->second;
    }
    folder_ids[folder.id] = store.create_folder(folder.name, parent).id;
    ++summary.folders_imported;
  }

  const auto existing_hosts = store.list_hosts();
  for (const auto& h : payload.hosts) {
    // A host counts as present when its host, port, username and protocol are equal, compared
    // exactly; label and group do not matter.
    const bool present = std::any_of(existing_hosts.begin(), existing_hosts.end(), [&](const models::HostEntry& e) {
      return e.host == h.host && e.port == h.port && e.username == h.username && e.protocol == h.protocol;
    });
    if (present) {
      ++summary.hosts_skipped;
      continue;
    }
    models::SaveHostPayload save;
    save.label = h.label;
    save.group = h.group;
    save.protocol = h.protocol;
    save.host = h.host;
    save.port = h.port;
    save.username = h.username;
    save.auth_type = h.auth_type;
    if (h.password) save.password = h.password->str();
    save.private_key_path = h.private_key_path;
    if (h.passphrase) save.passphrase = h.passphrase->str();
    save.ftps_implicit = h.ftps_implicit;
    save.default_remote_dir = h.default_remote_dir;
    save.proxy_jump = h.proxy_jump;
    save.color_tag = h.color_tag;
    // A folder id missing from the mapping leaves the host without a folder.
    if (h.folder_id) {
      if (auto it = folder_ids.find(*h.folder_id); it != folder_ids.end()) save.folder_id = it->second;
    }
    // Wipes the plaintext copies in save when this iteration ends, including when save_host
    // throws.
    struct Wipe {
      models::SaveHostPayload& p;
      ~Wipe() {
        if (p.password) core::wipe(*p.password);
        if (p.passphrase) core::wipe(*p.passphrase);
      }
    } wipe{save};
    store.save_host(save);
    ++summary.hosts_imported;
  }
  return summary;
}

void write_backup_file(const std::string& path, std::string_view text) {
  core::replace_file(path, text, "Failed to write encrypted backup file");
}

std::string read_backup_file(const std::string& path) {
  core::BoundedFile file = core::read_bounded_regular_file(path, kMaxBackupFileBytes);
  // Both size statuses give the same message; a file that is not regular also gets the
  // read-failure context.
  switch (file.status) {
    case core::BoundedRead::Ok:
      break;
    case core::BoundedRead::NotRegular:
      throw core::Error("Backup file is not a regular file").context("Failed to read backup file");
    case core::BoundedRead::OverCap:
    case core::BoundedRead::GrewPastCap:
      throw core::Error("Backup file is too large");
  }
  // Invalid UTF-8 is rejected before the text reaches open_backup.
  if (!core::is_valid_utf8(file.bytes)) throw core::Error("Failed to read backup file");
  return std::move(file.bytes);
}

bool export_backup(storage::HostStore& store, std::string_view passphrase, const PickFiles& pick, core::Random& random) {
  // The backup is sealed before the dialog opens, so unreadable secrets fail before a file is
  // chosen; a cancelled dialog returns false and writes nothing.
  std::string text = seal_backup(collect_backup(store), passphrase, random);
  auto picked = pick(backup_dialog(bridge::FileDialogKind::Save));
  if (!picked) return false;
  write_backup_file(local_file_path(picked), text);
  return true;
}

std::optional<models::BackupImportSummary> import_backup(storage::HostStore& store, std::string_view passphrase,
                                                         const PickFiles& pick) {
  auto picked = pick(backup_dialog(bridge::FileDialogKind::Open));
  // A cancelled dialog gives no summary, which sets it apart from an import that added nothing.
  if (!picked) return std::nullopt;
  const std::string text = read_backup_file(local_file_path(picked));
  return merge_backup(store, open_backup(text, passphrase));
}

}  // namespace vault_tools
