// Folders of the host library and moving hosts between them. Folders form a tree through
// parent_id; nothing checks that a parent exists, and a host's group_name mirrors the name of the
// folder it sits in directly.
#include "core/checked_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "storage/hosts.h"

using models::FolderEntry;
using storage::Connection;
using storage::Transaction;

namespace {

constexpr const char* kDefaultGroup = "Default";

std::string folder_name_or_throw(std::string_view name) {
  core::check_text(name, core::TextUse::Label, "Folder name", storage::kMaxNameBytes);
  std::string trimmed(core::trim(name));
  if (trimmed.empty()) throw core::Error(storage::kFolderNameEmpty);
  return trimmed;
}

bool is_present(const std::optional<std::string>& id) { return id && !core::trim(*id).empty(); }

// The folder's name, or nothing when there is no such folder or it cannot be read.
std::optional<std::string> folder_name(Connection& conn, const std::string& id) {
  try {
    auto q = conn.prepare("SELECT name FROM folders WHERE id = ?1");
    q.bind(1, id);
    if (q.step()) return q.text(0);
  } catch (const core::Error&) {
  }
  return std::nullopt;
}

}  // namespace

std::vector<FolderEntry> storage::HostStore::list_folders() {
  return with_connection([](Connection& conn) {
    std::vector<FolderEntry> folders;
    auto q = conn.prepare(
        "SELECT id, name, parent_id\n             FROM folders\n             ORDER BY sort_order ASC, name ASC");
    while (q.step()) folders.push_back({q.text(0), q.text(1), q.opt_text(2)});
    return folders;
  });
}

FolderEntry storage::HostStore::create_folder(std::string_view name, const std::optional<std::string>& parent_id) {
  FolderEntry folder;
  folder.name = folder_name_or_throw(name);
  folder.id = core::new_id(*deps_.random);
  const std::string now = now_text();
  if (is_present(parent_id)) folder.parent_id = *parent_id;
  with_connection([&](Connection& conn) {
    auto q = conn.prepare(
        "INSERT INTO folders (id, name, parent_id, sort_order, created_at)\n             VALUES (?1, ?2, ?3, 0, ?4)");
    q.bind(1, folder.id).bind(2, folder.name).bind(3, folder.parent_id).bind(4, now);
    q.run();
  });
  return folder;
}

void storage::HostStore::rename_folder(const std::string& id, std::string_view name) {
  const std::string trimmed = folder_name_or_throw(name);
  with_connection([&](Connection& conn) {
    // One transaction, so the folder and its hosts' group name never disagree.
    Transaction tx(conn, Transaction::Kind::Immediate);
    auto folder = conn.prepare("UPDATE folders SET name = ?1 WHERE id = ?2");
    folder.bind(1, trimmed).bind(2, id);
    folder.run();
    auto hosts = conn.prepare("UPDATE hosts SET group_name = ?1 WHERE folder_id = ?2");
    hosts.bind(1, trimmed).bind(2, id);
    hosts.run();
    tx.commit();
  });
}

void storage::HostStore::delete_folder(const std::string& id) {
  with_connection([&](Connection& conn) {
    // One transaction, so a failure part-way never leaves hosts or subfolders pointing at a
    // folder that is half gone.
    Transaction tx(conn, Transaction::Kind::Immediate);
    std::optional<std::string> parent;
    try {
      auto q = conn.prepare("SELECT parent_id FROM folders WHERE id = ?1");
      q.bind(1, id);
      if (q.step()) parent = q.opt_text(0);
    } catch (const core::Error&) {
      parent.reset();
    }
    auto children = conn.prepare("UPDATE folders SET parent_id = ?1 WHERE parent_id = ?2");
    children.bind(1, parent).bind(2, id);
    children.run();
    // Moved hosts show "Default", not the parent's name.
    auto hosts = conn.prepare("UPDATE hosts SET folder_id = ?1, group_name = 'Default' WHERE folder_id = ?2");
    hosts.bind(1, parent).bind(2, id);
    hosts.run();
    auto folder = conn.prepare("DELETE FROM folders WHERE id = ?1");
    folder.bind(1, id);
    folder.run();
    tx.commit();
  });
}

void storage::HostStore::move_host_to_folder(const std::string& host_id, const std::optional<std::string>& folder_id) {
  with_connection([&](Connection& conn) {
    std::optional<std::string> target;
    std::string group = kDefaultGroup;
    if (is_present(folder_id)) {
      target = *folder_id;
      if (auto name = folder_name(conn, *target)) group = *name;
    }
    auto q = conn.prepare("UPDATE hosts SET folder_id = ?1, group_name = ?2 WHERE id = ?3");
    q.bind(1, target).bind(2, group).bind(3, host_id);
    q.run();
  });
}
