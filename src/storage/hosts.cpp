/*
 * Opens the host library's SQLite database and reads and writes its hosts table. open loads or
 * creates the vault key, opens hosts.db and applies the schema in one transaction; every later
 * operation runs its statements through with_connection, while save_host_to, list_hosts_from and
 * list_hosts_json_from take the connection as an argument. Listings read kListHostsSql and turn
 * each borrowed row into an owned entry or into JSON text, sizing the JSON buffer from the
 * previous listing's length. Saves merge the payload with the stored row: secrets are encrypted
 * under the vault key or kept, and a folder's name becomes the group.
 */
#include "storage/hosts.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "core/checked_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "storage/proxy_jump.h"
#include "storage/schema.h"

namespace storage {

// Column order must match the indices read by listed_host (0 to 16). The two secrets come out only
// as IS NOT NULL flags, so no encrypted blob leaves the database in a listing.
const char* const kListHostsSql = R"sql(SELECT id, label, group_name, folder_id, protocol, host, port, username, auth_type,
                    encrypted_password IS NOT NULL, private_key_path,
                    encrypted_passphrase IS NOT NULL, ftps_implicit, default_remote_dir,
                    color_tag, last_connected_at, proxy_jump
             FROM hosts
             ORDER BY group_name ASC, label ASC)sql";

using models::AuthType;
using models::HostEntry;
using models::HostProtocol;

namespace {

// SQLite waits up to this many milliseconds for a lock held by another connection before giving up
// with a busy error.
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kDefaultGroup = "Default";

// On an existing id every column is overwritten except created_at and last_connected_at, so an
// edit keeps the row's creation time and last connect even though both are bound.
const char* const kUpsertHostSql = R"sql(INSERT INTO hosts (
                id, label, group_name, folder_id, protocol, host, port, username, auth_type,
                encrypted_password, private_key_path, encrypted_passphrase,
                ftps_implicit, default_remote_dir, color_tag, last_connected_at,
                created_at, updated_at, proxy_jump
             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)
             ON CONFLICT(id) DO UPDATE SET
                label = excluded.label,
                group_name = excluded.group_name,
                folder_id = excluded.folder_id,
                protocol = excluded.protocol,
                host = excluded.host,
                port = excluded.port,
                username = excluded.username,
                auth_type = excluded.auth_type,
                encrypted_password = excluded.encrypted_password,
                private_key_path = excluded.private_key_path,
                encrypted_passphrase = excluded.encrypted_passphrase,
                ftps_implicit = excluded.ftps_implicit,
                default_remote_dir = excluded.default_remote_dir,
                proxy_jump = excluded.proxy_jump,
                color_tag = excluded.color_tag,
                updated_at = excluded.updated_at)sql";

// Unlike the listing, this reads the encrypted blobs themselves, so the copy can carry them over.
const char* const kDuplicateSourceSql = R"sql(SELECT label, group_name, folder_id, protocol, host, port, username, auth_type,
                    encrypted_password, private_key_path, encrypted_passphrase,
                    ftps_implicit, default_remote_dir, color_tag, proxy_jump
             FROM hosts WHERE id = ?1)sql";

// last_connected_at is a literal NULL, so parameters ?16 to ?18 are created_at, updated_at and
// proxy_jump, one position earlier than in kUpsertHostSql.
const char* const kInsertCopySql = R"sql(INSERT INTO hosts (
                id, label, group_name, folder_id, protocol, host, port, username, auth_type,
                encrypted_password, private_key_path, encrypted_passphrase,
                ftps_implicit, default_remote_dir, color_tag, last_connected_at,
                created_at, updated_at, proxy_jump
             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, NULL, ?16, ?17, ?18))sql";

using Blob = std::optional<std::vector<std::uint8_t>>;

// The values of an existing row that a save keeps or falls back on instead of taking them from the
// payload.
struct StoredHost {
  Blob password;
  Blob passphrase;
  std::optional<std::string> last_connected_at;
  std::string created_at;
  std::optional<std::string> proxy_jump;
};

std::optional<StoredHost> read_stored_host(Connection& conn, const std::string& id) {
  auto q = conn.prepare(
      "SELECT encrypted_password, encrypted_passphrase, last_connected_at, created_at, proxy_jump FROM hosts WHERE id "
      "= ?1");
  q.bind(1, id);
  // No row means the id is new, and the save becomes an insert.
  if (!q.step()) return std::nullopt;
  return StoredHost{q.opt_blob(0), q.opt_blob(1), q.opt_text(2), q.text(3), q.opt_text(4)};
}

// Text that later becomes a path or goes to a peer is refused here, so no stored host carries
// what a connect would have to refuse. Secrets are never quoted into messages, so they are not
// checked this way.
void check_host_texts(const models::SaveHostPayload& p) {
  using core::TextUse;
  core::check_text(p.label, TextUse::Label, "Label", storage::kMaxNameBytes);
  core::check_text(p.group, TextUse::Label, "Group", storage::kMaxNameBytes);
  core::check_text(p.host, TextUse::ProtocolArg, "Host", models::kMaxHostNameBytes);
  core::check_text(p.username, TextUse::ProtocolArg, "Username", models::kMaxUserNameBytes);
  // Optional texts are checked only when the payload carries them.
  if (p.private_key_path) core::check_text(*p.private_key_path, TextUse::Path, "Private key path");
  if (p.default_remote_dir) core::check_text(*p.default_remote_dir, TextUse::Path, "Default remote directory");
  if (p.proxy_jump) core::check_text(*p.proxy_jump, TextUse::ProtocolArg, "ProxyJump");
  core::check_text(p.color_tag, TextUse::Label, "Color tag", storage::kMaxNameBytes);
}

// A text that is present and not blank, trimmed; nothing otherwise.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = core::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::shared_ptr<HostStore> HostStore::open(const std::filesystem::path& data_dir, storage::StoreDeps deps) {
  // The key is loaded or created before the database is opened, so a key failure throws before
  // hosts.db is touched.
  storage::VaultKey key = storage::load_or_create_key(data_dir, *deps.random);
  std::optional<Connection> conn;
  try {
    // SQLITE_OPEN_NOMUTEX drops SQLite's per-connection mutex, so this connection must never be
    // used by two threads at once.
    conn.emplace(Connection::open(data_dir / storage::kHostsDbFile,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  } catch (core::Error& e) {
    // The error is caught by reference and rethrown with throw;, so the added context stays on the
    // exception the caller sees.
    e.context("Failed to open hosts.db");
    throw;
  }
  conn->busy_timeout(kBusyTimeoutMs);
  {
    // An immediate transaction takes the write lock at its start, and the schema is applied
    // completely or not at all.
    storage::Transaction tx(*conn, storage::Transaction::Kind::Immediate);
    storage::apply_schema(*conn);
    tx.commit();
  }
  return std::shared_ptr<HostStore>(new HostStore(std::move(*conn), std::move(key), deps));
}

// The clock's whole range lies within the years the text can hold, so a reading always formats.
std::string HostStore::now_text() const { return *core::format_rfc3339_utc(core::utc_time(deps_.clock->now_utc())); }

namespace {

// Listings this large are written into a buffer that was paged in whole beforehand.
constexpr std::size_t kPageInBytes = std::size_t{4} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// Pages in the first `bytes` of the buffer's room with one call, in 2 MiB pages where the system
// allows, where a buffer written from end to end would otherwise take a page fault per 4 KiB:
// those traps, tens of microseconds each under virtualisation, were most of what a listing of
// 100,000 hosts (35 MiB of text) cost beyond SQLite's own read. The contents are not changed;
// where either call is not supported it only costs the speed.
void page_in(std::string& buffer, std::size_t bytes) {
  // Clamping to capacity keeps both madvise ranges inside the allocation that reserve made.
  bytes = std::min(bytes, buffer.capacity());
  // Listings under 4 MiB skip the system calls entirely.
  if (bytes < kPageInBytes) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto round_up = [](std::uintptr_t at, std::uintptr_t unit) { return (at + unit - 1) & ~(unit - 1); };
  const auto round_down = [](std::uintptr_t at, std::uintptr_t unit) { return at & ~(unit - 1); };
  // The huge-page range is rounded inwards to 2 MiB boundaries: a buffer at 0x7f0000100000 with 8
  // MiB gives 0x7f0000200000 to 0x7f0000800000, six whole huge pages.
  const std::uintptr_t huge_begin = round_up(start, kHugePage), huge_end = round_down(start + bytes, kHugePage);
  if (huge_end > huge_begin)
    ::madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  // madvise needs a page-aligned start, so this range is also rounded inwards to the system page
  // size. Both calls' results are ignored.
  const std::uintptr_t begin = round_up(start, page), end = round_down(start + bytes, page);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// One row of kListHostsSql as the record's fields, borrowed from the statement.
models::HostEntryText listed_host(const Statement& q) {
  // The views point into the statement's current row and are valid only until the next step, so
  // each caller consumes the row before stepping again.
  models::HostEntryText h;
  h.id = q.text_view(0);
  h.label = q.text_view(1);
  h.group = q.text_view(2);
  h.folder_id = q.opt_text_view(3);
  h.protocol = models::host_protocol_from_str(q.text_view(4));
  h.host = q.text_view(5);
  // A stored 65558 becomes 22.
  h.port = static_cast<std::uint16_t>(q.integer(6));  // the low 16 bits, as documented
  h.username = q.text_view(7);
  h.auth_type = models::auth_type_from_str(q.text_view(8));
  // Column 9 is the IS NOT NULL expression, 0 or 1.
  h.has_password = q.integer(9) != 0;
  h.private_key_path = q.opt_text_view(10);
  h.has_passphrase = q.integer(11) != 0;
  h.ftps_implicit = q.integer(12) != 0;
  h.default_remote_dir = q.opt_text_view(13);
  h.color_tag = q.text_view(14);
  h.last_connected_at = q.opt_text_view(15);
  h.proxy_jump = q.opt_text_view(16);
  return h;
}

}  // namespace

std::vector<HostEntry> HostStore::list_hosts_from(Connection& conn) {
  std::vector<HostEntry> hosts;
  auto q = conn.prepare(kListHostsSql);
  while (q.step()) hosts.push_back(models::entry_of(listed_host(q)));
  return hosts;
}

std::string HostStore::list_hosts_json_from(Connection& conn, std::size_t size_hint) {
  auto q = conn.prepare(kListHostsSql);
  std::string out;
  // One eighth of slack lets a listing that grew a little stay in one allocation: a hint of 8 MiB
  // reserves 9 MiB. With a hint of 0 nothing is reserved and page_in returns at once.
  out.reserve(size_hint + size_hint / 8);
  page_in(out, size_hint);
  // An empty table yields "[]"; otherwise a comma goes before every element but the first.
  out += '[';
  bool first = true;
  while (q.step()) {
    if (!first) out += ',';
    first = false;
    models::append_json(out, listed_host(q));
  }
  out += ']';
  return out;
}

std::string HostStore::list_hosts_json() {
  return with_connection([this](Connection& conn) {
    std::string text = list_hosts_json_from(conn, last_listing_bytes_);
    // The length of this listing becomes the size hint for the next one.
    last_listing_bytes_ = text.size();
    return text;
  });
}

std::vector<HostEntry> HostStore::list_hosts() {
  return with_connection([](Connection& conn) { return list_hosts_from(conn); });
}

HostEntry HostStore::save_host_to(Connection& conn, const models::SaveHostPayload& p) {
  check_host_texts(p);
  const std::string now = now_text();
  // An absent or empty id gets a fresh id; any other id updates its row if one exists and inserts
  // otherwise.
  const std::string id = p.id && !p.id->empty() ? *p.id : core::new_id(*deps_.random);
  // The stored row is read on the same connection before the upsert, so kept blobs, created_at and
  // last_connected_at come from the row being replaced.
  const std::optional<StoredHost> stored = read_stored_host(conn, id);

  // A new secret replaces the stored blob; an absent or empty one keeps it; the clear flag wins.
  // No password is kept for keyboard-interactive logins: the server asks each time.
  auto secret_blob = [&](bool clear, const std::optional<std::string>& secret, const Blob& kept) -> Blob {
    if (clear) return std::nullopt;
    if (secret && !secret->empty() && p.auth_type != AuthType::Interactive)
      return storage::encrypt_secret(key_, *secret, *deps_.random);
    return kept;
  };
  // An absent clear flag counts as false, so only an explicit true drops the stored blob.
  Blob password = secret_blob(p.clear_password.value_or(false), p.password,
                              stored ? stored->password : Blob{});
  Blob passphrase = secret_blob(p.clear_passphrase.value_or(false), p.passphrase,
                                stored ? stored->passphrase : Blob{});

  const std::string trimmed_group(core::trim(p.group));
  // A blank or whitespace-only group is stored as "Default".
  const std::string free_group = trimmed_group.empty() ? kDefaultGroup : trimmed_group;
  std::optional<std::string> folder_id;
  std::string group_name = free_group;
  // A whitespace-only folder id counts as no folder. A folder that is found puts its name in place
  // of the free group.
  if (p.folder_id && !core::trim(*p.folder_id).empty()) {
    folder_id = *p.folder_id;
    // A folder that no longer exists is not an error: the id is kept and the free group shows.
    try {
      auto q = conn.prepare("SELECT name FROM folders WHERE id = ?1");
      q.bind(1, *folder_id);
      if (q.step()) group_name = q.text(0);
    } catch (const core::Error&) {
    }
  }

  std::string label(core::trim(p.label));
  const std::string host(core::trim(p.host));
  if (label.empty()) label = host;

  std::optional<std::string> proxy_jump;
  // Only SSH hosts keep a jump route, so a save under any other protocol stores NULL and drops a
  // stored one. For SSH, the payload's value is used when given, else the stored one, and either
  // is normalized.
  if (p.protocol == HostProtocol::Ssh)
    proxy_jump = storage::normalize_proxy_jump(p.proxy_jump ? p.proxy_jump : (stored ? stored->proxy_jump : std::nullopt));

  HostEntry entry;
  entry.id = id;
  entry.label = label;
  entry.group = group_name;
  entry.folder_id = folder_id;
  entry.protocol = p.protocol;
  entry.host = host;
  entry.port = p.port;
  entry.username = std::string(core::trim(p.username));
  entry.auth_type = p.auth_type;
  // The has_ flags follow the blobs actually written, not what the payload asked for.
  entry.has_password = password.has_value();
  entry.private_key_path = trimmed_or_none(p.private_key_path);
  entry.has_passphrase = passphrase.has_value();
  entry.ftps_implicit = p.ftps_implicit.value_or(false);
  entry.default_remote_dir = trimmed_or_none(p.default_remote_dir);
  entry.proxy_jump = proxy_jump;
  // The color tag is stored as given, untrimmed.
  entry.color_tag = p.color_tag;
  entry.last_connected_at = stored ? stored->last_connected_at : std::nullopt;

  auto q = conn.prepare(kUpsertHostSql);
  // The binding order follows ?1 to ?19 of kUpsertHostSql.
  q.bind(1, entry.id)
      .bind(2, entry.label)
      .bind(3, entry.group)
      .bind(4, entry.folder_id)
      .bind(5, models::kHostProtocol(entry.protocol))
      .bind(6, entry.host)
      .bind(7, std::int64_t{entry.port})
      .bind(8, entry.username)
      .bind(9, models::kAuthType(entry.auth_type))
      .bind_blob(10, password)
      .bind(11, entry.private_key_path)
      .bind_blob(12, passphrase)
      .bind(13, std::int64_t{entry.ftps_implicit ? 1 : 0})
      .bind(14, entry.default_remote_dir)
      .bind(15, entry.color_tag)
      .bind(16, entry.last_connected_at)
      .bind(17, stored ? stored->created_at : now)
      .bind(18, now)
      .bind(19, entry.proxy_jump);
  q.run();
  // The returned entry is what was written, so the caller can show it without reading it back.
  return entry;
}

HostEntry HostStore::save_host(const models::SaveHostPayload& payload) {
  // The public save runs save_host_to on the store's connection.
  return with_connection([&](Connection& conn) { return save_host_to(conn, payload); });
}

void HostStore::delete_host(const std::string& id) {
  with_connection([&](Connection& conn) {
    // Only the host row is removed; the folder it sat in stays.
    auto q = conn.prepare("DELETE FROM hosts WHERE id = ?1");
    q.bind(1, id);
    q.run();
  });
}

HostEntry HostStore::duplicate_host(const std::string& id) {
  // The time and the copy's id are made before the connection is taken.
  const std::string now = now_text();
  const std::string copy_id = core::new_id(*deps_.random);
  return with_connection([&](Connection& conn) {
    auto src = conn.prepare(kDuplicateSourceSql);
    src.bind(1, id);
    // A missing source throws kNoRows and inserts nothing.
    if (!src.step()) throw core::Error(storage::kNoRows);
    HostEntry copy;
    copy.id = copy_id;
    // Copying "db" gives "db (Copy)"; copying that copy gives "db (Copy) (Copy)".
    copy.label = src.text(0) + " (Copy)";
    copy.group = src.text(1);
    copy.folder_id = src.opt_text(2);
    // Protocol, auth type and port are bound back as read, so the copy's stored values equal the
    // source's. A port outside 16 bits is copied whole, while the returned entry holds only its
    // low 16 bits.
    const std::string protocol = src.text(3);
    copy.protocol = models::host_protocol_from_str(protocol);
    copy.host = src.text(4);
    const std::int64_t port = src.integer(5);
    copy.port = static_cast<std::uint16_t>(port);
    copy.username = src.text(6);
    const std::string auth = src.text(7);
    copy.auth_type = models::auth_type_from_str(auth);
    const Blob password = src.opt_blob(8);
    copy.private_key_path = src.opt_text(9);
    const Blob passphrase = src.opt_blob(10);
    const std::int64_t ftps_implicit = src.integer(11);
    copy.ftps_implicit = ftps_implicit != 0;
    copy.default_remote_dir = src.opt_text(12);
    copy.color_tag = src.text(13);
    // The group name is copied as stored, not derived again from the folder.
    copy.proxy_jump = src.opt_text(14);
    copy.has_password = password.has_value();
    copy.has_passphrase = passphrase.has_value();

    // Stored texts and numbers are copied as they are, the secret blobs byte for byte.
    auto ins = conn.prepare(kInsertCopySql);
    // ?16 and ?17 are both now: the copy is created and updated at this moment and has never been
    // connected.
    ins.bind(1, copy.id)
        .bind(2, copy.label)
        .bind(3, copy.group)
        .bind(4, copy.folder_id)
        .bind(5, protocol)
        .bind(6, copy.host)
        .bind(7, port)
        .bind(8, copy.username)
        .bind(9, auth)
        .bind_blob(10, password)
        .bind(11, copy.private_key_path)
        .bind_blob(12, passphrase)
        .bind(13, ftps_implicit)
        .bind(14, copy.default_remote_dir)
        .bind(15, copy.color_tag)
        .bind(16, now)
        .bind(17, now)
        .bind(18, copy.proxy_jump);
    ins.run();
    return copy;
  });
}

void HostStore::touch_last_connected(const std::string& host_id) {
  const std::string now = now_text();
  with_connection([&](Connection& conn) {
    // Only last_connected_at changes; updated_at is left alone.
    auto q = conn.prepare("UPDATE hosts SET last_connected_at = ?1 WHERE id = ?2");
    q.bind(1, now).bind(2, host_id);
    q.run();
  });
}

}  // namespace storage
