/*
 * Creates the tables of hosts.db and checks that its hosts table can be used. apply_schema runs
 * the schema script, reads the hosts columns through read_host_columns, and then adds folder_id or
 * proxy_jump where they are missing. A hosts table that is not a plain table, or that lacks a
 * required column, stops the process with kUnsupportedSchema.
 */
#include "storage/schema.h"

#include <array>

#include "storage/sqlite.h"

namespace storage {

// IF NOT EXISTS leaves an existing table exactly as it is, even with other columns, which is why
// the hosts columns are checked afterwards. ssh_preferences can hold only the row with id 1.
const char* const kSchemaScript = R"sql(CREATE TABLE IF NOT EXISTS folders (
                id TEXT PRIMARY KEY,
                name TEXT NOT NULL,
                parent_id TEXT,
                sort_order INTEGER NOT NULL DEFAULT 0,
                created_at TEXT NOT NULL
            );

            CREATE TABLE IF NOT EXISTS trusted_host_keys (
                host_port TEXT PRIMARY KEY,
                algorithm TEXT NOT NULL,
                fingerprint TEXT NOT NULL,
                trusted_at TEXT NOT NULL
            );

            CREATE TABLE IF NOT EXISTS ssh_preferences (
                id INTEGER PRIMARY KEY CHECK (id = 1),
                keepalive_seconds INTEGER NOT NULL,
                connect_timeout_seconds INTEGER NOT NULL
            );

            CREATE TABLE IF NOT EXISTS ai_api_keys (
                provider_id TEXT PRIMARY KEY,
                encrypted_key BLOB NOT NULL,
                updated_at TEXT NOT NULL
            );

            CREATE TABLE IF NOT EXISTS hosts (
                id TEXT PRIMARY KEY,
                label TEXT NOT NULL,
                group_name TEXT NOT NULL DEFAULT 'Default',
                folder_id TEXT,
                protocol TEXT NOT NULL DEFAULT 'ssh',
                host TEXT NOT NULL,
                port INTEGER NOT NULL DEFAULT 22,
                username TEXT NOT NULL DEFAULT 'root',
                auth_type TEXT NOT NULL DEFAULT 'password',
                encrypted_password BLOB,
                private_key_path TEXT,
                encrypted_passphrase BLOB,
                ftps_implicit INTEGER NOT NULL DEFAULT 0,
                default_remote_dir TEXT,
                proxy_jump TEXT,
                color_tag TEXT NOT NULL DEFAULT '#38bdf8',
                last_connected_at TEXT,
                created_at TEXT NOT NULL,
                updated_at TEXT NOT NULL
            );)sql";

namespace {

// Every column a usable hosts table must have. folder_id and proxy_jump came later and are added
// by the migration; anything beyond these is left alone.
constexpr std::array<const char*, 17> kRequiredColumns = {
    "id",          "label",          "group_name",      "protocol",           "host",
    "port",        "username",       "auth_type",       "encrypted_password", "private_key_path",
    "encrypted_passphrase", "ftps_implicit", "default_remote_dir", "color_tag", "last_connected_at",
    "created_at",  "updated_at"};

}  // namespace

// Only the main schema is queried, so a table named hosts in an attached database is not counted.
std::optional<std::set<std::string>> read_host_columns(Connection& conn) {
  {
    auto kind = conn.prepare("SELECT type FROM pragma_table_list('hosts') WHERE schema = 'main'");
    // No row means there is no hosts table here; a view or virtual table named hosts gets a type
    // other than "table" and is rejected.
    if (!kind.step()) return std::nullopt;
    if (kind.is_null(0) || kind.text(0) != "table") throw core::Error(kUnsupportedSchema);
  }
  std::set<std::string> columns;
  auto info = conn.prepare("PRAGMA table_info(hosts)");
  while (info.step()) columns.insert(info.text(1));
  for (const char* required : kRequiredColumns)
    if (!columns.count(required)) throw core::Error(kUnsupportedSchema);
  return columns;
}

void apply_schema(Connection& conn) {
  try {
    conn.exec(kSchemaScript);
  } catch (core::Error& e) {
    // The SQLite message is kept and this text is added as its context.
    throw std::move(e.context("Failed to initialize hosts schema"));
  }
  auto columns = read_host_columns(conn);
  if (!columns) throw core::Error("Missing hosts table");
  // Each ALTER runs only when its column is absent, so running apply_schema again changes nothing
  // here.
  if (!columns->count("folder_id")) conn.exec("ALTER TABLE hosts ADD COLUMN folder_id TEXT");
  if (!columns->count("proxy_jump")) conn.exec("ALTER TABLE hosts ADD COLUMN proxy_jump TEXT");
}

}  // namespace storage
