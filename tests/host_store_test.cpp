// The host store against real SQLite files in temporary directories: schema recognition and
// migration, the vault key and secret blobs, saving with its normalisation, folders, trusted keys
// and SSH preferences.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "storage/hosts.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
#include "storage/vault.h"
#include "storage_test_support.h"

using models::AuthType;
using models::HostEntry;
using models::HostProtocol;
using models::SaveHostPayload;
using storage::Connection;
using storage_test::error_of;
using storage_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Opens a connection of its own, separate from the store's, with read-write access; it creates the
// file if it is absent. The helpers below use it to build files before the store opens them and to
// inspect what the store wrote, as a second process would.
Connection raw_db(const fs::path& file) {
  return Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// The first column of every row a query gives.
std::vector<std::string> column_texts(const fs::path& file, const std::string& sql) {
  // Each call opens and closes its own connection, so it sees only what the store has already
  // committed. The loop collects column 0 of every row in the order the query returns them.
  auto conn = raw_db(file);
  auto q = conn.prepare(sql);
  std::vector<std::string> texts;
  while (q.step()) texts.push_back(q.text(0));
  return texts;
}

// Lists only real tables, sorted by name, so a view named hosts or an index does not appear here.
std::vector<std::string> table_names(const fs::path& file) {
  return column_texts(file, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
}

// Every schema object but SQLite's own (the automatic indexes of primary keys), as "type name".
std::vector<std::string> schema_objects(const fs::path& file) {
  // The ESCAPE clause makes the underscore literal. Without it, '_' in LIKE matches any single
  // character, and a name such as 'sqliteX...' would also be dropped. Sorting by name lets the
  // result be compared with kScriptObjects as a whole vector.
  return column_texts(file, "SELECT type || ' ' || name FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
}

// What the schema script makes: its four tables, and the table of the assistant's API keys, kept
// encrypted under the vault key rather than in the clear on the page's side.
const std::vector<std::string> kScriptObjects = {"table ai_api_keys", "table folders", "table hosts",
                                                 "table ssh_preferences", "table trusted_host_keys"};

// Steps exactly once and does not check the result. The query must yield one row, as COUNT(*)
// always does even on an empty table.
std::int64_t count_rows(const fs::path& file, const std::string& sql) {
  auto conn = raw_db(file);
  auto q = conn.prepare(sql);
  q.step();
  return q.integer(0);
}

// A deterministic key, with byte i equal to i*7+1: byte 0 is 1, byte 1 is 8, and byte 31 is 218,
// so every value fits in a byte. Because it is fixed, the test can decrypt blobs the store sealed
// with a key written by write_key.
std::vector<std::uint8_t> fixed_key_bytes() {
  std::vector<std::uint8_t> k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

// Creates the directory first, so the key can be placed before the store ever opens that
// directory. The 32 bytes are written raw through a std::string of the same length.
void write_key(const fs::path& dir) {
  auto k = fixed_key_bytes();
  fs::create_directories(dir);
  storage_test::write_file(dir / "vault.key", std::string(k.begin(), k.end()));
}

// The same bytes wrapped as a VaultKey through a fixed-extent span of 32. The vector stays alive
// until the key has been constructed from it.
storage::VaultKey fixed_key() {
  auto k = fixed_key_bytes();
  return storage::VaultKey(std::span<const std::uint8_t, 32>(k.data(), 32));
}

// A hosts table without the folder_id and proxy_jump columns, with one row that leaves every
// defaulted column to its DEFAULT. It serves as the old layout that opening must migrate. For
// example, the row's color_tag becomes '#38bdf8'.
const char* kOldHostsTable = R"sql(CREATE TABLE hosts (
    id TEXT PRIMARY KEY, label TEXT NOT NULL, group_name TEXT NOT NULL DEFAULT 'Default',
    protocol TEXT NOT NULL DEFAULT 'ssh', host TEXT NOT NULL, port INTEGER NOT NULL DEFAULT 22,
    username TEXT NOT NULL DEFAULT 'root', auth_type TEXT NOT NULL DEFAULT 'password',
    encrypted_password BLOB, private_key_path TEXT, encrypted_passphrase BLOB,
    ftps_implicit INTEGER NOT NULL DEFAULT 0, default_remote_dir TEXT,
    color_tag TEXT NOT NULL DEFAULT '#38bdf8', last_connected_at TEXT,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
  INSERT INTO hosts (id, label, host, created_at, updated_at)
    VALUES ('h1', 'web', 'web.example', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');)sql";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Schema recognition: every kind of existing file, with and without a vault key beside it.

TEST(HostStoreSchema, recognises_usable_files_and_leaves_refused_ones_byte_identical) {
  // One pre-existing situation: how hosts.db is made, whether vault.key is there, and the expected
  // outermost error and deeper cause. Both messages are null when opening must succeed.
  struct Case {
    const char* name;
    // Builds the existing hosts.db (nothing for a fresh directory).
    std::function<void(const fs::path&)> make;
    bool key_present;
    const char* error;  // outermost message; nullptr when the store opens
    const char* cause;  // a message that must appear further down the chain
  };
  // Turns a script into a maker that runs it on a fresh raw connection. Capturing the pointer is
  // sound because the scripts are string literals, which have static storage.
  auto sql = [](const char* script) {
    return [script](const fs::path& f) { raw_db(f).exec(script); };
  };
  // The pattern across the cases: with a key present, a schema refusal is the outermost message.
  // Without a key, the same refusal is wrapped under "Could not verify safe vault creation" and
  // shows up only as a cause. A file that is not a database refuses in both settings. An empty
  // file, an unrelated table or extra columns are all accepted.
  const Case cases[] = {
      {"fresh directory", nullptr, false, nullptr, nullptr},
      {"empty database file", [](const fs::path& f) { storage_test::write_file(f, ""); }, false, nullptr, nullptr},
      {"old schema, no key", sql(kOldHostsTable), false, nullptr, nullptr},
      {"old schema, key", sql(kOldHostsTable), true, nullptr, nullptr},
      {"hosts is a view, key", sql("CREATE TABLE t(x); CREATE VIEW hosts AS SELECT x AS id FROM t;"), true,
       "Unsupported hosts.db schema", nullptr},
      {"hosts is a view, no key", sql("CREATE TABLE t(x); CREATE VIEW hosts AS SELECT x AS id FROM t;"), false,
       "Could not verify safe vault creation", "Unsupported hosts.db schema"},
      {"missing color_tag, key",
       sql("CREATE TABLE hosts (id TEXT PRIMARY KEY, label TEXT, group_name TEXT, protocol TEXT, host TEXT, port "
           "INTEGER, username TEXT, auth_type TEXT, encrypted_password BLOB, private_key_path TEXT, "
           "encrypted_passphrase BLOB, ftps_implicit INTEGER, default_remote_dir TEXT, last_connected_at TEXT, "
           "created_at TEXT, updated_at TEXT)"),
       true, "Unsupported hosts.db schema", nullptr},
      {"missing color_tag, no key",
       sql("CREATE TABLE hosts (id TEXT PRIMARY KEY, label TEXT, group_name TEXT, protocol TEXT, host TEXT, port "
           "INTEGER, username TEXT, auth_type TEXT, encrypted_password BLOB, private_key_path TEXT, "
           "encrypted_passphrase BLOB, ftps_implicit INTEGER, default_remote_dir TEXT, last_connected_at TEXT, "
           "created_at TEXT, updated_at TEXT)"),
       false, "Could not verify safe vault creation", "Unsupported hosts.db schema"},
      {"extra columns, key",
       [](const fs::path& f) {
         // Builds the old table, then adds a column the store does not know about, with a value,
         // so that acceptance also covers unknown columns.
         auto c = raw_db(f);
         c.exec(kOldHostsTable);
         c.exec("ALTER TABLE hosts ADD COLUMN notes TEXT; UPDATE hosts SET notes = 'keep me'");
       },
       true, nullptr, nullptr},
      {"unrelated table only, key", sql("CREATE TABLE notes(x)"), true, nullptr, nullptr},
      {"unrelated table only, no key", sql("CREATE TABLE notes(x)"), false, "Could not verify safe vault creation",
       "Unsupported hosts.db schema"},
      {"not a database, key",
       [](const fs::path& f) { storage_test::write_file(f, std::string(4096, 'x') + "not sqlite"); }, true,
       "file is not a database", nullptr},
      {"not a database, no key",
       [](const fs::path& f) { storage_test::write_file(f, std::string(4096, 'x') + "not sqlite"); }, false,
       "Could not verify safe vault creation", nullptr},
  };

  // Each case runs in its own temporary directory, so a key or database from one case never leaks
  // into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "data";
    const fs::path db = dir / "hosts.db";
    fs::create_directories(dir);
    // The key is placed before the database is built. The refusal branch can then check that the
    // key's presence is exactly as set up.
    if (c.key_present) write_key(dir);
    if (c.make) c.make(db);
    // For the fresh-directory case there is no file, so before stays empty. Every refusing case
    // makes a file, so its before holds the real bytes.
    const bool existed = fs::exists(db);
    const std::string before = existed ? storage_test::read_file(db) : "";

    std::shared_ptr<storage::HostStore> store;
    // A placeholder error, overwritten only if open throws. The catch keeps one failing case from
    // stopping the remaining ones.
    core::Error failure("");
    bool failed = false;
    try {
      store = storage::HostStore::open(dir);
    } catch (const core::Error& e) {
      failure = e;
      failed = true;
    }

    // On success only the four tables are looked for, not an exact list, so an extra table such as
    // notes may remain. The key is 32 bytes whether the case wrote it or open created it.
    if (!c.error) {
      ASSERT_FALSE(failed) << failure.joined(": ");
      auto tables = table_names(db);
      for (auto t : {"folders", "hosts", "ssh_preferences", "trusted_host_keys"})
        EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
      EXPECT_EQ(fs::file_size(dir / "vault.key"), 32u);
      continue;
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failure.outermost(), c.error) << failure.joined(": ");
    if (c.cause) {
      const auto& m = failure.messages();
      EXPECT_NE(std::find(m.begin(), m.end(), c.cause), m.end()) << failure.joined(": ");
    }
    // Schema and format refusals are not vault startup errors. Only a bad key file carries that
    // mark, as the key-length test shows.
    EXPECT_FALSE(failure.is(storage::kVaultStartupError));
    // A refused file is left exactly as it was, and no key appears beside it.
    EXPECT_EQ(storage_test::read_file(db), before);
    EXPECT_EQ(fs::exists(dir / "vault.key"), c.key_present);
    // A leftover rollback journal would mean the store began a write on a file it then refused.
    EXPECT_FALSE(fs::exists(dir / "hosts.db-journal"));
  }
}

// Checks migration: the row survives, the two new columns appear as NULL, and an unknown column
// keeps its data.
TEST(HostStoreSchema, migrates_an_old_hosts_table_and_keeps_rows_and_extra_columns) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  {
    auto c = raw_db(dir / "hosts.db");
    c.exec(kOldHostsTable);
    c.exec("ALTER TABLE hosts ADD COLUMN notes TEXT; UPDATE hosts SET notes = 'keep me'");
  }
  // Opening is what migrates. No separate call is made.
  auto store = storage::HostStore::open(dir);
  auto hosts = store->list_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].id, "h1");
  // Columns that did not exist before come back empty, and the colour comes from the old table's
  // default.
  EXPECT_EQ(hosts[0].folder_id, std::nullopt);
  EXPECT_EQ(hosts[0].proxy_jump, std::nullopt);
  EXPECT_EQ(hosts[0].color_tag, "#38bdf8");
  auto conn = raw_db(dir / "hosts.db");
  // Read through a raw connection, so the check reflects the file itself and not the store's view
  // of it.
  auto columns = storage::read_host_columns(conn);
  ASSERT_TRUE(columns);
  EXPECT_TRUE(columns->count("folder_id"));
  EXPECT_TRUE(columns->count("proxy_jump"));
  EXPECT_TRUE(columns->count("notes"));
  // Reads the raw values: the unknown column is untouched, and both added columns are NULL in the
  // existing row (1 means IS NULL held).
  auto q = conn.prepare("SELECT notes, folder_id IS NULL, proxy_jump IS NULL FROM hosts");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.text(0), "keep me");
  EXPECT_EQ(q.integer(1), 1);
  EXPECT_EQ(q.integer(2), 1);
  // The migration adds the two columns and nothing else: no index, view or trigger of our own.
  EXPECT_EQ(schema_objects(dir / "hosts.db"), kScriptObjects);
}

// Opening an already current file must write nothing. Byte equality of both files shows that no
// page was changed and the key was not regenerated.
TEST(HostStoreSchema, reopening_a_current_file_changes_nothing) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  // The first open creates the directory, the database and a fresh key.
  storage::HostStore::open(dir);
  const std::string first = storage_test::read_file(dir / "hosts.db");
  const std::string key = storage_test::read_file(dir / "vault.key");
  storage::HostStore::open(dir);
  EXPECT_EQ(storage_test::read_file(dir / "hosts.db"), first);
  EXPECT_EQ(storage_test::read_file(dir / "vault.key"), key);
  EXPECT_EQ(count_rows(dir / "hosts.db", "SELECT COUNT(*) FROM hosts"), 0);
  EXPECT_EQ(schema_objects(dir / "hosts.db"), kScriptObjects);
}

// Every missing parent of the data directory is created. Masking with 0777 compares only the
// permission bits: 0700 for the directory, 0600 for the key.
TEST(HostStoreSchema, data_directory_is_created_private_with_its_parents) {
  TempDir tmp;
  const fs::path dir = tmp / "a" / "b" / "tarnwick";
  storage::HostStore::open(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "vault.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the two files: no staging file is left behind.
  std::vector<std::string> names;
  // Lists the directory to show that only hosts.db and vault.key remain, sorted so the comparison
  // does not depend on iteration order.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hosts.db", "vault.key"}));
}

// ---------------------------------------------------------------------------------------------
// Vault.

TEST(Vault, seals_and_opens_secrets_with_a_fresh_nonce_each_time) {
  auto key = fixed_key();
  // Covers an empty secret, multibyte UTF-8 with trailing spaces, and a long 5000-byte secret.
  for (std::string secret : {std::string(""), std::string("hunter2"), std::string("p\xC3\xA4ss w\xE2\x82\xAC rd  "),
                             std::string(5000, 'z')}) {
    auto a = storage::encrypt_secret(key, secret);
    auto b = storage::encrypt_secret(key, secret);
    // Sealing adds 28 bytes: a 12-byte nonce in front and a 16-byte tag at the end, which matches
    // the short-blob cases below. For example, "hunter2" becomes 7 + 28 = 35 bytes.
    EXPECT_EQ(a.size(), secret.size() + 28);
    // Two seals of the same secret differ because each call draws a new nonce, yet both open to
    // the same text.
    EXPECT_NE(a, b);
    EXPECT_EQ(storage::decrypt_secret(key, a).str(), secret);
    EXPECT_EQ(storage::decrypt_secret(key, b).str(), secret);
  }
}

TEST(Vault, refuses_tampered_short_and_foreign_blobs) {
  auto key = fixed_key();
  const auto blob = storage::encrypt_secret(key, "hunter2");
  // Copies the blob and flips the lowest bit of one byte, leaving the original intact for the
  // other cases.
  auto flipped = [&](std::size_t at) {
    auto b = blob;
    b[at] ^= 0x01;
    return b;
  };
  std::vector<std::uint8_t> other_key_bytes(32, 0xAB);
  storage::VaultKey other(std::span<const std::uint8_t, 32>(other_key_bytes.data(), 32));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    const storage::VaultKey* key;
    std::string prefix;
  };
  // Byte 0 lies in the nonce. Byte 13 lies in the ciphertext, which starts at 12 after the nonce.
  // The last byte lies in the tag. Blobs under 12 bytes are refused as too short before any
  // decryption. Lengths from 12 to 27 reach decryption and fail there.
  const Case cases[] = {
      {"nonce byte changed", flipped(0), &key, "Decrypt failed: "},
      {"ciphertext byte changed", flipped(13), &key, "Decrypt failed: "},
      {"tag byte changed", flipped(blob.size() - 1), &key, "Decrypt failed: "},
      {"wrong key", blob, &other, "Decrypt failed: "},
      {"11 bytes", std::vector<std::uint8_t>(blob.begin(), blob.begin() + 11), &key, "Encrypted secret blob too short"},
      {"empty", {}, &key, "Encrypted secret blob too short"},
      {"12 bytes", std::vector<std::uint8_t>(blob.begin(), blob.begin() + 12), &key, "Decrypt failed: "},
      {"27 bytes", std::vector<std::uint8_t>(27, 1), &key, "Decrypt failed: "},
      {"not UTF-8 inside", storage::encrypt_secret(key, "ab\xFF"), &key, "Decrypted secret is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the prefix is compared, so whatever detail follows "Decrypt failed: " may vary. The
    // next check makes sure no message carries the plaintext.
    std::string message = error_of([&] { storage::decrypt_secret(*c.key, c.blob); });
    EXPECT_EQ(message.substr(0, c.prefix.size()), c.prefix) << message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos);
  }
}

TEST(Vault, key_file_of_the_wrong_length_is_a_vault_startup_error) {
  // Empty, one byte short, one byte long, and 3 MiB: every length except 32 must be refused.
  for (std::size_t size : {0u, 31u, 33u, 3u * 1024 * 1024}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    const fs::path dir = tmp / "data";
    fs::create_directories(dir);
    storage_test::write_file(dir / "vault.key", std::string(size, 'k'));
    try {
      storage::HostStore::open(dir);
      // Reached only if open wrongly succeeds.
      ADD_FAILURE() << "opened";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.outermost(), "Invalid vault.key length");
      EXPECT_TRUE(e.is(storage::kVaultStartupError));
    }
    // The bad key is checked before any database exists. The key is left as it was, and no
    // hosts.db is created.
    EXPECT_EQ(fs::file_size(dir / "vault.key"), size);  // never rewritten
    EXPECT_FALSE(fs::exists(dir / "hosts.db"));
  }
}

// A key may be generated only when the database holds no sealed secret. Otherwise a new key would
// make the stored blobs unreadable.
TEST(Vault, key_is_refused_when_secrets_exist_without_it_and_created_when_none_do) {
  struct Case {
    const char* name;
    std::function<void(SaveHostPayload&)> secret;
    bool refused;
  };
  // The passphrase case sets auth_type to Key, so a passphrase alone is enough to count as a
  // sealed secret.
  const Case cases[] = {
      {"password", [](SaveHostPayload& p) { p.password = "pw"; }, true},
      {"passphrase only", [](SaveHostPayload& p) { p.auth_type = AuthType::Key; p.passphrase = "pp"; }, true},
      {"no secret", [](SaveHostPayload&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "data";
    {
      auto store = storage::HostStore::open(dir);
      SaveHostPayload p;
      p.label = "web";
      p.host = "web.example";
      p.username = "u";
      c.secret(p);
      store->save_host(p);
    }
    // The old key is kept so that the refusing case can show it restores access.
    const std::string old_key = storage_test::read_file(dir / "vault.key");
    fs::remove(dir / "vault.key");
    const std::string db_before = storage_test::read_file(dir / "hosts.db");
    // When refused, the chain ends with the specific reason, under the vault-startup outer
    // message.
    if (c.refused) {
      try {
        storage::HostStore::open(dir);
        ADD_FAILURE() << "opened";
      } catch (const core::Error& e) {
        EXPECT_EQ(e.outermost(), "Could not verify safe vault creation");
        EXPECT_TRUE(e.is(storage::kVaultStartupError));
        EXPECT_EQ(e.messages().back(), "vault.key is missing for encrypted credentials");
      }
      // No replacement key is written and the database bytes are unchanged, so the sealed secrets
      // stay recoverable.
      EXPECT_FALSE(fs::exists(dir / "vault.key"));
      EXPECT_EQ(storage_test::read_file(dir / "hosts.db"), db_before);
      // The original key brings everything back.
      storage_test::write_file(dir / "vault.key", old_key);
      EXPECT_EQ(storage::HostStore::open(dir)->list_hosts().size(), 1u);
    } else {
      // With no secret stored, a new 32-byte key is created. A random key differs from the removed
      // one.
      auto store = storage::HostStore::open(dir);
      EXPECT_EQ(store->list_hosts().size(), 1u);
      EXPECT_EQ(fs::file_size(dir / "vault.key"), 32u);
      EXPECT_NE(storage_test::read_file(dir / "vault.key"), old_key);
    }
  }
}

// The key from write_key must stay byte-identical after a save, and the sealed password must open
// with fixed_key. This shows that the store used the file's key as written.
TEST(Vault, an_existing_key_is_only_ever_read) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  write_key(dir);
  const std::string key = storage_test::read_file(dir / "vault.key");
  auto store = storage::HostStore::open(dir);
  SaveHostPayload p;
  p.label = "a";
  p.host = "a";
  p.password = "secret";
  auto saved = store->save_host(p);
  EXPECT_EQ(storage_test::read_file(dir / "vault.key"), key);
  // The stored blob opens under that very key.
  auto conn = raw_db(dir / "hosts.db");
  auto q = conn.prepare("SELECT encrypted_password FROM hosts WHERE id = ?1");
  q.bind(1, saved.id);
  ASSERT_TRUE(q.step());
  // The column is non-NULL after a password save, so the optional is dereferenced directly.
  EXPECT_EQ(storage::decrypt_secret(fixed_key(), *q.opt_blob(0)).str(), "secret");
}

// ---------------------------------------------------------------------------------------------
// Hosts.

class HostStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono;
    // A fake clock set to 05:06:07.250 UTC on a fixed day. The .250 millisecond fraction is what
    // the timestamp tests trace through.
    clock_.utc = sys_days{year{2025} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{250};
    storage::StoreDeps deps;
    deps.clock = &clock_;
    deps.env = &env_;
    env_.values["USER"] = "tester";
    // The store is opened with the fake clock and environment, so every time it writes comes from
    // clock_.
    store_ = storage::HostStore::open(dir(), deps);
  }
  fs::path dir() const { return tmp_ / "data"; }
  fs::path db() const { return dir() / "hosts.db"; }

  // The smallest payload a save needs, with username and colour given. Each case edits a fresh
  // copy of it.
  static SaveHostPayload payload(const std::string& label, const std::string& host) {
    SaveHostPayload p;
    p.label = label;
    p.host = host;
    p.username = "root";
    p.color_tag = "#38bdf8";
    return p;
  }
  // Reads a blob column straight from the file. It returns nullopt when there is no row with that
  // id.
  std::optional<std::vector<std::uint8_t>> stored_blob(const std::string& id, const char* column) {
    auto conn = raw_db(db());
    auto q = conn.prepare(std::string("SELECT ") + column + " FROM hosts WHERE id = ?1");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    return q.opt_blob(0);
  }
  // The two sentinels tell a missing row apart from a NULL column. Both would otherwise read as
  // empty text.
  std::string stored_text(const std::string& id, const char* column) {
    auto conn = raw_db(db());
    auto q = conn.prepare(std::string("SELECT ") + column + " FROM hosts WHERE id = ?1");
    q.bind(1, id);
    if (!q.step()) return "<no row>";
    return q.is_null(0) ? "<null>" : q.text(0);
  }

  // Members are destroyed in reverse order. store_ goes first, before the clock and environment it
  // points to, and the temporary directory is removed last.
  TempDir tmp_;
  core::FakeClock clock_;
  core::MapEnvironment env_;
  std::shared_ptr<storage::HostStore> store_;
};

TEST_F(HostStoreTest, save_normalises_what_the_user_typed) {
  // A real folder, so one case can show that a folder's name overrides the typed group.
  auto prod = store_->create_folder("Prod", std::nullopt);
  struct Case {
    const char* name;
    std::function<void(SaveHostPayload&)> edit;
    std::function<void(const HostEntry&)> check;
    const char* error = nullptr;
  };
  // Each case starts from payload("host", "h.example"). Successful cases check the returned entry.
  // Error cases check the exact message and that no row was written.
  const Case cases[] = {
      {"blank label falls back to the trimmed host",
       [](SaveHostPayload& p) { p.label = "  "; p.host = " db1 "; },
       [](const HostEntry& h) { EXPECT_EQ(h.label, "db1"); EXPECT_EQ(h.host, "db1"); }},
      {"label and user name are trimmed, colour kept as given",
       [](SaveHostPayload& p) { p.label = "\t web \n"; p.username = " admin "; p.color_tag = " #FFF "; },
       [](const HostEntry& h) {
         EXPECT_EQ(h.label, "web");
         EXPECT_EQ(h.username, "admin");
         EXPECT_EQ(h.color_tag, " #FFF ");
       }},
      {"a given id is stored unchanged",
       [](SaveHostPayload& p) { p.id = " Custom-ID "; },
       [](const HostEntry& h) { EXPECT_EQ(h.id, " Custom-ID "); }},
      {"an empty id gets a new v4 id",
       [](SaveHostPayload& p) { p.id = ""; },
       [](const HostEntry& h) {
         // 36 characters is the canonical UUID text length. Position 14 holds the version digit,
         // which is 4 for a random id.
         EXPECT_EQ(h.id.size(), 36u);
         EXPECT_EQ(h.id[14], '4');
       }},
      {"blank group becomes Default",
       [](SaveHostPayload& p) { p.group = "   "; },
       [](const HostEntry& h) { EXPECT_EQ(h.group, "Default"); EXPECT_EQ(h.folder_id, std::nullopt); }},
      {"free group is trimmed",
       [](SaveHostPayload& p) { p.group = " Ops "; },
       [](const HostEntry& h) { EXPECT_EQ(h.group, "Ops"); }},
      {"a folder's name wins over the group",
       [&](SaveHostPayload& p) { p.group = "Ignored"; p.folder_id = prod.id; },
       [&](const HostEntry& h) { EXPECT_EQ(h.group, "Prod"); EXPECT_EQ(h.folder_id, prod.id); }},
      {"a missing folder keeps its id and shows the group",
       [](SaveHostPayload& p) { p.group = " Stage "; p.folder_id = "gone"; },
       [](const HostEntry& h) { EXPECT_EQ(h.group, "Stage"); EXPECT_EQ(h.folder_id, "gone"); }},
      {"a blank folder id means top level",
       [](SaveHostPayload& p) { p.group = "G"; p.folder_id = "  "; },
       [](const HostEntry& h) { EXPECT_EQ(h.group, "G"); EXPECT_EQ(h.folder_id, std::nullopt); }},
      {"key path and remote dir are trimmed, blank ones dropped",
       [](SaveHostPayload& p) { p.private_key_path = " ~/.ssh/id "; p.default_remote_dir = "   "; },
       [](const HostEntry& h) {
         EXPECT_EQ(h.private_key_path, "~/.ssh/id");
         EXPECT_EQ(h.default_remote_dir, std::nullopt);
       }},
      {"ProxyJump elements are trimmed and rejoined",
       [](SaveHostPayload& p) { p.proxy_jump = " a , ssh://u@b:2222 "; },
       [](const HostEntry& h) { EXPECT_EQ(h.proxy_jump, "a,ssh://u@b:2222"); }},
      {"ProxyJump none clears",
       [](SaveHostPayload& p) { p.proxy_jump = "NONE"; },
       [](const HostEntry& h) { EXPECT_EQ(h.proxy_jump, std::nullopt); }},
      {"FTP hosts have no ProxyJump",
       [](SaveHostPayload& p) { p.protocol = HostProtocol::Ftp; p.proxy_jump = "bastion"; },
       [](const HostEntry& h) { EXPECT_EQ(h.proxy_jump, std::nullopt); }},
      {"host, port 0 and empty user are stored as given",
       [](SaveHostPayload& p) { p.port = 0; p.username = ""; },
       [](const HostEntry& h) { EXPECT_EQ(h.port, 0); EXPECT_EQ(h.username, ""); }},
      {"invalid ProxyJump refused",
       [](SaveHostPayload& p) { p.proxy_jump = "a,,b"; }, nullptr,
       "Invalid ProxyJump. Use an SSH alias or [user@]host[:port]."},
      {"nine jump hosts refused",
       [](SaveHostPayload& p) { p.proxy_jump = "a,b,c,d,e,f,g,h,i"; }, nullptr, "SSH route exceeds 8 jump hosts"},
  };
  // Every successful save here creates a new row because each id differs. The count lets the error
  // cases confirm that nothing was added.
  std::size_t expected_rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = payload("host", "h.example");
    c.edit(p);
    if (c.error) {
      EXPECT_EQ(error_of([&] { store_->save_host(p); }), c.error);
      EXPECT_EQ(store_->list_hosts().size(), expected_rows);  // nothing written
      continue;
    }
    auto saved = store_->save_host(p);
    ++expected_rows;
    c.check(saved);
    // What comes back from the listing is what the save reported.
    auto listed = store_->list_hosts();
    auto it = std::find_if(listed.begin(), listed.end(), [&](const HostEntry& h) { return h.id == saved.id; });
    ASSERT_NE(it, listed.end());
    // The listing's entry for the new id must equal the entry the save returned, field for field.
    EXPECT_EQ(*it, saved);
  }
}

// The steps run in order against one host id, and each expectation includes the effects of the
// steps before it. For example, "clear passphrase" expects has_password false because the step
// before it cleared the password.
TEST_F(HostStoreTest, resaving_keeps_clears_or_replaces_secrets_and_route) {
  auto p = payload("web", "web.example");
  p.id = "web";
  p.password = " pw with spaces ";
  p.passphrase = "pp";
  p.proxy_jump = "bastion";
  auto first = store_->save_host(p);
  EXPECT_TRUE(first.has_password);
  EXPECT_TRUE(first.has_passphrase);
  const auto password_blob = stored_blob("web", "encrypted_password");
  // Saved exactly as typed, not trimmed.
  EXPECT_EQ(store_->resolve_connect_config("web").password->str(), " pw with spaces ");

  struct Step {
    const char* name;
    std::function<void(SaveHostPayload&)> edit;
    bool has_password;
    bool has_passphrase;
    std::optional<std::string> proxy_jump;
    bool password_blob_unchanged;
  };
  // An absent or empty secret keeps the stored blob. Interactive auth ignores a typed password. A
  // clear flag beats a value given in the same save. "none" in any case removes the route.
  const Step steps[] = {
      {"absent secrets and route keep the stored ones", [](SaveHostPayload&) {}, true, true, "bastion", true},
      {"empty password keeps the stored one", [](SaveHostPayload& q) { q.password = ""; }, true, true, "bastion",
       true},
      {"interactive ignores a new password",
       [](SaveHostPayload& q) { q.auth_type = AuthType::Interactive; q.password = "new"; }, true, true, "bastion",
       true},
      {"a new password replaces the blob", [](SaveHostPayload& q) { q.password = "new"; }, true, true, "bastion",
       false},
      {"clear wins over a given password",
       [](SaveHostPayload& q) { q.password = "other"; q.clear_password = true; }, false, true, "bastion", false},
      {"clear passphrase", [](SaveHostPayload& q) { q.clear_passphrase = true; }, false, false, "bastion", false},
      {"none clears the route", [](SaveHostPayload& q) { q.proxy_jump = "none"; }, false, false, std::nullopt,
       false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto q = payload("web", "web.example");
    q.id = "web";
    s.edit(q);
    auto saved = store_->save_host(q);
    EXPECT_EQ(saved.has_password, s.has_password);
    EXPECT_EQ(saved.has_passphrase, s.has_passphrase);
    EXPECT_EQ(saved.proxy_jump, s.proxy_jump);
    // The blob is compared only where it must be the very same bytes. A re-seal would differ even
    // for the same password, because of the fresh nonce.
    if (s.password_blob_unchanged) {
      EXPECT_EQ(stored_blob("web", "encrypted_password"), password_blob);
    }
  }
  // An SSH route survives a save without proxyJump, but not a switch to FTP.
  auto with_route = payload("web", "web.example");
  with_route.id = "web";
  with_route.proxy_jump = "gw";
  store_->save_host(with_route);
  auto ftp = payload("web", "web.example");
  ftp.id = "web";
  ftp.protocol = HostProtocol::Ftp;
  EXPECT_EQ(store_->save_host(ftp).proxy_jump, std::nullopt);
  EXPECT_EQ(stored_text("web", "proxy_jump"), "<null>");
}

TEST_F(HostStoreTest, save_keeps_creation_and_last_connected_times_and_stamps_updates) {
  auto p = payload("web", "web.example");
  p.id = "web";
  store_->save_host(p);
  // Both stamps take the clock's value with its millisecond fraction, written as .250.
  EXPECT_EQ(stored_text("web", "created_at"), "2025-03-04T05:06:07.250+00:00");
  EXPECT_EQ(stored_text("web", "updated_at"), "2025-03-04T05:06:07.250+00:00");
  // Advancing 60 s minus 250 ms lands on a whole second, 05:07:07. The last-connected stamp is
  // then written with no fraction, and updated_at is left alone.
  clock_.advance(std::chrono::seconds(60) - std::chrono::milliseconds(250));
  store_->touch_last_connected("web");
  EXPECT_EQ(stored_text("web", "last_connected_at"), "2025-03-04T05:07:07+00:00");
  EXPECT_EQ(stored_text("web", "updated_at"), "2025-03-04T05:06:07.250+00:00");
  // Adding 1500 µs gives a fraction that needs microseconds, so six digits appear (.001500). A
  // re-save keeps created_at and last_connected_at and restamps only updated_at.
  clock_.advance(std::chrono::microseconds(1500));
  auto saved = store_->save_host(p);
  EXPECT_EQ(saved.last_connected_at, "2025-03-04T05:07:07+00:00");
  EXPECT_EQ(stored_text("web", "created_at"), "2025-03-04T05:06:07.250+00:00");
  EXPECT_EQ(stored_text("web", "updated_at"), "2025-03-04T05:07:07.001500+00:00");
}

TEST_F(HostStoreTest, list_orders_by_group_then_label_bytewise_and_reads_stored_text_leniently) {
  {
    auto conn = raw_db(db());
    // Raw rows with mixed-case and unknown enum text and an out-of-range port, written past the
    // store's own normalisation.
    conn.exec(R"sql(
      INSERT INTO hosts (id, label, group_name, protocol, host, port, username, auth_type, color_tag,
                         created_at, updated_at)
      VALUES ('1', 'b', 'Default', 'SSH', 'h', 65558, 'u', 'KEY', '#1', 't', 't'),
             ('2', 'a', 'Default', 'weird', 'h', 22, 'u', 'nonsense', '#1', 't', 't'),
             ('3', 'B', 'Default', 'FTPS', 'h', 21, 'u', 'Agent', '#1', 't', 't'),
             ('4', 'z', 'Alpha', 'ftp', 'h', 21, 'u', 'interactive', '#1', 't', 't');
    )sql");
  }
  auto hosts = store_->list_hosts();
  ASSERT_EQ(hosts.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& h : hosts) ids.push_back(h.id);
  // Group "Alpha" sorts before "Default". Within Default, labels compare bytewise: "B" (0x42)
  // comes before "a" (0x61), which comes before "b". That gives ids 4, 3, 2, 1.
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "3", "2", "1"}));
  EXPECT_EQ(hosts[0].protocol, HostProtocol::Ftp);
  EXPECT_EQ(hosts[0].auth_type, AuthType::Interactive);
  EXPECT_EQ(hosts[1].protocol, HostProtocol::Ftps);
  EXPECT_EQ(hosts[1].auth_type, AuthType::Agent);
  EXPECT_EQ(hosts[2].protocol, HostProtocol::Ssh);
  // Enum text is matched without regard to case. Unknown values fall back to Ssh for protocol and
  // Password for auth type.
  EXPECT_EQ(hosts[2].auth_type, AuthType::Password);
  EXPECT_EQ(hosts[3].protocol, HostProtocol::Ssh);
  EXPECT_EQ(hosts[3].auth_type, AuthType::Key);
  EXPECT_EQ(hosts[3].port, 22);  // 65558 modulo 65536
}

// The command's answer is written straight from the rows; it must be the records' own JSON text,
// for whatever the file holds: text that is not UTF-8, control characters, quotes, NULLs.
TEST_F(HostStoreTest, the_listing_as_json_text_is_the_records_text_row_for_row) {
  // With no rows, the listing is an empty JSON array.
  EXPECT_EQ(store_->list_hosts_json(), "[]");
  {
    auto conn = raw_db(db());
    // Hex literals cast to TEXT put raw bytes into text columns. Along with quotes, a backslash,
    // control characters, empty strings and small blobs, they test escaping and lenient reading.
    conn.exec(R"sql(
      INSERT INTO hosts (id, label, group_name, folder_id, protocol, host, port, username, auth_type,
                         encrypted_password, private_key_path, encrypted_passphrase, ftps_implicit,
                         default_remote_dir, proxy_jump, color_tag, last_connected_at, created_at, updated_at)
      VALUES ('1', 'say "hi" \ ' || char(1) || char(10), 'G', NULL, 'SSH', 'h', 70000, 'u', 'KEY',
              X'00', NULL, NULL, 0, NULL, NULL, '#1', NULL, 't', 't'),
             ('2', CAST(X'6361E9' AS TEXT), CAST(X'FF' AS TEXT), 'f', 'ftps', CAST(X'E4B8' AS TEXT), 990,
              'caf' || char(233) || ' ' || char(128640), 'agent', NULL, CAST(X'C080' AS TEXT), X'01', 7,
              CAST(X'EDA080' AS TEXT), 'a,b', '', '2025-01-01T00:00:00+00:00', 't', 't'),
             ('3', '', '', '', 'weird', '', 0, '', '', NULL, '', NULL, 1, '', '', '#', '', 't', 't');
    )sql");
  }
  auto hosts = store_->list_hosts();
  ASSERT_EQ(hosts.size(), 3u);
  core::Json records = core::Json::array();
  for (const auto& h : hosts) records.push_back(models::to_json(h));
  const std::string written = store_->list_hosts_json();
  // The reference is built through list_hosts and to_json. The direct writer must produce exactly
  // the same text.
  EXPECT_EQ(written, core::dump_json(records));
  EXPECT_NO_THROW(core::parse_json(written));
}

// A large listing is written into a buffer sized and paged in from the one before; it must come
// out the same when the library stays, shrinks or grows past that room.
TEST_F(HostStoreTest, a_large_listing_is_the_records_text_whatever_the_size_of_the_one_before) {
  auto add_hosts = [&](int from, int to) {
    auto conn = raw_db(db());
    conn.exec(("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(to) + R"sql()
      INSERT INTO hosts (id, label, group_name, folder_id, protocol, host, port, username, auth_type,
                         encrypted_password, private_key_path, ftps_implicit, default_remote_dir, proxy_jump,
                         color_tag, last_connected_at, created_at, updated_at)
      SELECT 'host-' || i, 'label "' || i || '"', 'group-' || (i % 37), 'folder-' || (i % 37), 'ssh',
             '10.0.' || (i / 256 % 256) || '.' || (i % 256), 22, 'deploy', 'key', NULL, '~/.ssh/id_' || i,
             0, '/srv/' || i, 'bastion', '#38bdf8', '2025-01-01T00:00:00+00:00', 't', 't'
      FROM n)sql")
                  .c_str());
  };
  auto records_text = [&] {
    core::Json records = core::Json::array();
    for (const auto& h : store_->list_hosts()) records.push_back(models::to_json(h));
    return core::dump_json(records);
  };
  // 16000 rows must produce more than 4 MiB (4 << 20 bytes) of text. The first call therefore
  // starts from a large buffer.
  add_hosts(1, 16000);  // about 6 MiB of text
  const std::string first = store_->list_hosts_json();
  ASSERT_GT(first.size(), std::size_t{4} << 20);
  EXPECT_EQ(first, records_text());
  // A second call of the same size must give identical text.
  EXPECT_EQ(store_->list_hosts_json(), first);
  // Deletes every row whose rowid is a multiple of 3, so the next listing is smaller than the one
  // before. Adding up to 40000 hosts afterwards makes it larger.
  raw_db(db()).exec("DELETE FROM hosts WHERE rowid % 3 = 0");
  EXPECT_EQ(store_->list_hosts_json(), records_text());
  add_hosts(16001, 40000);
  EXPECT_EQ(store_->list_hosts_json(), records_text());
}

TEST_F(HostStoreTest, a_row_that_cannot_be_read_fails_the_listing) {
  // Values the columns' affinity cannot turn into the type the listing reads.
  for (const char* values : {"'x', 'l', 'h', 22, X'00'", "'x', 'l', 'h', 'twenty-two', '#1'",
                             "'x', X'6C', 'h', 22, '#1'"}) {
    SCOPED_TRACE(values);
    auto conn = raw_db(db());
    conn.exec("DELETE FROM hosts");
    conn.exec((std::string("INSERT INTO hosts (id, label, host, port, color_tag, created_at, updated_at) VALUES (") +
               values + ", 't', 't')")
                  .c_str());
    EXPECT_NE(error_of([&] { store_->list_hosts(); }), "");
    // The JSON writer must fail with the same message as list_hosts for the same row.
    EXPECT_EQ(error_of([&] { store_->list_hosts_json(); }), error_of([&] { store_->list_hosts(); }));
  }
}

TEST_F(HostStoreTest, duplicate_copies_everything_but_id_label_and_times) {
  auto folder = store_->create_folder("Prod", std::nullopt);
  auto p = payload("web", "web.example");
  p.folder_id = folder.id;
  p.password = "pw";
  p.passphrase = "pp";
  p.proxy_jump = "gw";
  auto src = store_->save_host(p);
  // The source is marked as connected, then the clock moves 5 s. The copy must then show a fresh
  // creation time and no last connection.
  store_->touch_last_connected(src.id);
  clock_.advance(std::chrono::seconds(5));
  auto copy = store_->duplicate_host(src.id);
  EXPECT_NE(copy.id, src.id);
  EXPECT_EQ(copy.label, "web (Copy)");
  EXPECT_EQ(copy.folder_id, folder.id);
  EXPECT_EQ(copy.group, "Prod");
  EXPECT_EQ(copy.proxy_jump, "gw");
  EXPECT_TRUE(copy.has_password);
  EXPECT_TRUE(copy.has_passphrase);
  EXPECT_EQ(copy.last_connected_at, std::nullopt);
  EXPECT_EQ(stored_blob(copy.id, "encrypted_password"), stored_blob(src.id, "encrypted_password"));
  EXPECT_EQ(stored_blob(copy.id, "encrypted_passphrase"), stored_blob(src.id, "encrypted_passphrase"));
  // The original instant .250 plus 5 s gives 05:06:12.250 for the copy's creation.
  EXPECT_EQ(stored_text(copy.id, "created_at"), "2025-03-04T05:06:12.250+00:00");
  EXPECT_EQ(stored_text(copy.id, "last_connected_at"), "<null>");
  auto listed = store_->list_hosts();
  EXPECT_EQ(*std::find_if(listed.begin(), listed.end(), [&](auto& h) { return h.id == copy.id; }), copy);

  // Duplicating an unknown id reports the query layer's no-row error. Deleting an unknown id is
  // silently accepted, so only the copy remains.
  EXPECT_EQ(error_of([&] { store_->duplicate_host("missing"); }), "Query returned no rows");
  store_->delete_host(src.id);
  store_->delete_host("missing");  // not an error
  EXPECT_EQ(store_->list_hosts().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Folders.

TEST_F(HostStoreTest, folder_tree_operations_keep_group_names_in_step) {
  EXPECT_EQ(error_of([&] { store_->create_folder("  ", std::nullopt); }), "Folder name cannot be empty");
  auto a = store_->create_folder(" A ", std::nullopt);
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.parent_id, std::nullopt);
  auto b = store_->create_folder("B", a.id);
  auto c = store_->create_folder("C", b.id);
  // A parent id that names no folder is stored as given. A blank parent id means top level.
  auto orphan = store_->create_folder("Orphan", std::string("nowhere"));
  EXPECT_EQ(orphan.parent_id, "nowhere");
  EXPECT_EQ(store_->create_folder("Top", std::string("  ")).parent_id, std::nullopt);

  auto in_b = payload("in-b", "h");
  in_b.folder_id = b.id;
  auto in_c = payload("in-c", "h");
  in_c.folder_id = c.id;
  auto hb = store_->save_host(in_b);
  auto hc = store_->save_host(in_c);

  // Returns a default HostEntry when the id is absent, so a later check fails instead of
  // dereferencing nothing.
  auto find = [&](const std::string& id) {
    for (auto& h : store_->list_hosts())
      if (h.id == id) return h;
    return HostEntry{};
  };

  // Rename: the folder and the hosts directly in it; not those in subfolders.
  EXPECT_EQ(error_of([&] { store_->rename_folder(b.id, "   "); }), "Folder name cannot be empty");
  // Renaming updates the group of hosts whose folder is B. hc sits in C, a subfolder, and keeps
  // "C".
  store_->rename_folder(b.id, " Ops ");
  EXPECT_EQ(find(hb.id).group, "Ops");
  EXPECT_EQ(find(hc.id).group, "C");

  // Move: to a folder, to an unknown folder id, to the top level.
  store_->move_host_to_folder(hc.id, a.id);
  EXPECT_EQ(find(hc.id).group, "A");
  EXPECT_EQ(find(hc.id).folder_id, a.id);
  // Moving to an unknown folder keeps that id but shows "Default". A save with a missing folder
  // keeps the typed group instead.
  store_->move_host_to_folder(hc.id, std::string("ghost"));
  EXPECT_EQ(find(hc.id).group, "Default");
  EXPECT_EQ(find(hc.id).folder_id, "ghost");
  store_->move_host_to_folder(hc.id, std::nullopt);
  EXPECT_EQ(find(hc.id).folder_id, std::nullopt);
  // Moving an unknown host is not an error.
  store_->move_host_to_folder("no-such-host", a.id);

  // Delete B (parent A): its subfolder and hosts move up to A, the hosts show "Default".
  store_->delete_folder(b.id);
  auto folders = store_->list_folders();
  std::vector<std::string> names;
  for (auto& f : folders) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "Orphan", "Top"}));
  EXPECT_EQ(std::find_if(folders.begin(), folders.end(), [](auto& f) { return f.name == "C"; })->parent_id, a.id);
  EXPECT_EQ(find(hb.id).folder_id, a.id);
  EXPECT_EQ(find(hb.id).group, "Default");
  store_->delete_folder("no-such-folder");

  // Deleting a top-level folder moves its children to the top level.
  store_->delete_folder(a.id);
  for (auto& f : store_->list_folders()) {
    if (f.name == "C") {
      EXPECT_EQ(f.parent_id, std::nullopt);
    }
  }
  EXPECT_EQ(find(hb.id).folder_id, std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Trusted host keys and SSH preferences.

TEST_F(HostStoreTest, a_pinned_host_key_is_never_replaced_silently) {
  EXPECT_EQ(store_->check_host_key("[h]:22"), std::nullopt);
  store_->trust_host_key("[h]:22", "ssh-ed25519", "SHA256:F");
  clock_.advance(std::chrono::seconds(10));
  // The same fingerprint under another algorithm changes nothing: one row, with the first
  // algorithm and first trust time.
  store_->trust_host_key("[h]:22", "ssh-rsa", "SHA256:F");  // same key: nothing written
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) FROM trusted_host_keys"), 1);
  {
    auto conn = raw_db(db());
    auto q = conn.prepare("SELECT algorithm, trusted_at FROM trusted_host_keys");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "ssh-ed25519");
    EXPECT_EQ(q.text(1), "2025-03-04T05:06:07.250+00:00");
  }
  // A different fingerprint is refused with a message naming the pinned one, and the pin is kept.
  EXPECT_EQ(error_of([&] { store_->trust_host_key("[h]:22", "ssh-ed25519", "SHA256:G"); }),
            "Host key already pinned for [h]:22 (SHA256:F). Reset the trusted key explicitly before replacing it.");
  EXPECT_EQ(store_->check_host_key("[h]:22"), "SHA256:F");
  store_->remove_trusted_host_key("[h]:22");
  // Removing twice is accepted. After removal, a new fingerprint can be pinned.
  store_->remove_trusted_host_key("[h]:22");
  store_->trust_host_key("[h]:22", "ssh-ed25519", "SHA256:G");
  EXPECT_EQ(store_->check_host_key("[h]:22"), "SHA256:G");
  // The lookup compares host strings exactly, so a change of case finds nothing.
  EXPECT_EQ(store_->check_host_key("[H]:22"), std::nullopt);  // compared exactly
}

TEST_F(HostStoreTest, ssh_preferences_validate_persist_and_fall_back) {
  // With no stored row, both intervals read as 15. Only 10, 15, 30 and 60 are accepted when
  // saving, and a refused save leaves the stored pair unchanged.
  EXPECT_EQ(store_->ssh_preferences(), (models::SshPreferences{15, 15}));
  EXPECT_EQ(store_->save_ssh_preferences({10, 60}), (models::SshPreferences{10, 60}));
  EXPECT_EQ(store_->ssh_preferences(), (models::SshPreferences{10, 60}));
  for (models::SshPreferences bad : {models::SshPreferences{20, 15}, models::SshPreferences{15, 20}, models::SshPreferences{0, 0}}) {
    EXPECT_EQ(error_of([&] { store_->save_ssh_preferences(bad); }),
              "Choose 10, 15, 30, or 60 seconds for SSH intervals");
    EXPECT_EQ(store_->ssh_preferences(), (models::SshPreferences{10, 60}));
  }
  struct Stored {
    const char* values;
    std::optional<models::SshPreferences> read;  // nothing: the read fails
  };
  // A stored pair with any value outside the allowed set reads back as 15 and 15 as a whole, even
  // if the other value is allowed. Values that cannot be read as a suitable integer make the read
  // fail.
  const Stored rows[] = {
      {"30, 45", models::SshPreferences{15, 15}},
      {"45, 30", models::SshPreferences{15, 15}},
      {"30, 60", models::SshPreferences{30, 60}},
      {"-1, 15", std::nullopt},
      {"15, 70000", std::nullopt},
      {"'fifteen', 15", std::nullopt},
      {"15, 1.5", std::nullopt},
      {"'15', 15", models::SshPreferences{15, 15}},  // integer affinity stores this as the number 15
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.values);
    raw_db(db()).exec((std::string("DELETE FROM ssh_preferences; INSERT INTO ssh_preferences VALUES (1, ") +
                       r.values + ")")
                          .c_str());
    if (r.read) {
      EXPECT_EQ(store_->ssh_preferences(), *r.read);
    } else {
      EXPECT_EQ(error_of([&] { store_->ssh_preferences(); }), "Failed to read SSH preferences");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The store's lock.

TEST_F(HostStoreTest, a_bug_inside_an_operation_poisons_the_store_but_ordinary_errors_do_not) {
  // Validation and no-row errors leave the store usable. Only an exception thrown inside
  // with_connection marks it poisoned.
  EXPECT_EQ(error_of([&] { store_->create_folder("", std::nullopt); }), "Folder name cannot be empty");
  EXPECT_EQ(error_of([&] { store_->duplicate_host("missing"); }), "Query returned no rows");
  EXPECT_NO_THROW(store_->list_hosts());
  EXPECT_THROW(store_->with_connection([](Connection&) -> int { throw std::logic_error("bug"); }), std::logic_error);
  const char* poisoned = "DB mutex poisoned";
  // After poisoning, reads, writes and lookups all report the same message. The row count of 0
  // shows the attempted save wrote nothing.
  EXPECT_EQ(error_of([&] { store_->list_hosts(); }), poisoned);
  EXPECT_EQ(error_of([&] { store_->save_host(payload("a", "b")); }), poisoned);
  EXPECT_EQ(error_of([&] { store_->ssh_preferences(); }), poisoned);
  EXPECT_EQ(error_of([&] { store_->resolve_connect_config("x"); }), poisoned);
  EXPECT_EQ(error_of([&] { store_->trust_host_key("h", "a", "f"); }), poisoned);
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) FROM hosts"), 0);
}

TEST_F(HostStoreTest, another_process_holding_the_write_lock_is_waited_for_then_reported) {
  // A second connection holds the write lock: the pin waits out the busy time-out and fails with
  // SQLite's busy error, writing nothing.
  auto other = raw_db(db());
  other.exec("BEGIN IMMEDIATE");
  std::string message = error_of([&] { store_->trust_host_key("[h]:22", "a", "f"); });
  // SQLite's busy error text contains "locked". After the other connection rolls back, the same
  // pin succeeds.
  EXPECT_NE(message.find("locked"), std::string::npos) << message;
  other.exec("ROLLBACK");
  store_->trust_host_key("[h]:22", "a", "f");
  EXPECT_EQ(store_->check_host_key("[h]:22"), "f");
}
