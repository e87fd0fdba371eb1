/*
 * Wraps the SQLite C API. Connection owns the database handle, prepares statements and keeps a
 * small cache of prepared statements. Statement binds, steps and reads columns with strict type
 * checks. Transaction begins when it is built and rolls back in its destructor unless commit()
 * succeeded. Every failing result code becomes a core::Error carrying SQLite's message.
 */
#include "storage/sqlite.h"

#include <limits>

namespace storage {

// Connection::open enables extended result codes, so the rc passed here and the connection's last
// code can be compared directly.
core::Error sqlite_error(sqlite3* db, int rc) {
  // The connection's message is the most specific; without one (or when it describes another
  // result) fall back to the text of the code itself.
  if (db && sqlite3_extended_errcode(db) == rc) return core::Error(sqlite3_errmsg(db));
  return core::Error(sqlite3_errstr(rc));
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may go away as soon as bind
  // returns.
  int rc = sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  // An absent value binds SQL NULL, not empty text.
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
  return *this;
}

Statement& Statement::bind_blob(int index, const std::optional<std::vector<std::uint8_t>>& blob) {
  if (!blob) return bind_null(index);
  // A zero-length blob is still a blob, not NULL: give SQLite a non-null pointer.
  static const std::uint8_t empty = 0;
  const void* data = blob->empty() ? &empty : blob->data();
  int rc = sqlite3_bind_blob(stmt_.get(), index, data, static_cast<int>(blob->size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
  return *this;
}

// Any code other than a row or done, such as SQLITE_BUSY or a constraint failure, throws.
bool Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw sqlite_error(db_, rc);
}

// Steps until done and throws away every row, for statements run for their effect.
void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The result of reset is ignored because step has already thrown for a failed run; clearing the
  // bindings makes any parameter not bound on the next use NULL.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

// Always throws; the message names the stored type, the index and the column name.
void Statement::wrong_type(int column) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  throw core::Error(std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_.get(), column)) +
                    " at index: " + std::to_string(column) + ", name: " + (name ? name : "?"));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

std::string Statement::text(int column) const { return std::string(text_view(column)); }

std::string_view Statement::text_view(int column) const {
  // Strict: an integer or NULL column fails rather than being converted to text as SQLite would.
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) wrong_type(column);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  int n = sqlite3_column_bytes(stmt_.get(), column);
  // The view points into SQLite's buffer and is valid only until the next step, reset or finalize;
  // empty text may come back as a null pointer, which gives an empty view.
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::optional<std::string_view> Statement::opt_text_view(int column) const {
  if (is_null(column)) return std::nullopt;
  return text_view(column);
}

std::optional<std::string> Statement::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) wrong_type(column);
  return sqlite3_column_int64(stmt_.get(), column);
}

std::optional<std::vector<std::uint8_t>> Statement::opt_blob(int column) const {
  int type = sqlite3_column_type(stmt_.get(), column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) wrong_type(column);
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  int n = sqlite3_column_bytes(stmt_.get(), column);
  // A stored zero-length blob comes back as an empty vector, not as nullopt, matching bind_blob.
  if (!p || n <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(p, p + n);
}

std::uint16_t Statement::u16(int column) const {
  // Values outside 0..65535 throw instead of being cut down to 16 bits.
  std::int64_t v = integer(column);
  if (v < 0 || v > std::numeric_limits<std::uint16_t>::max())
    throw core::Error("Integral value out of range at index " + std::to_string(column) + ": " + std::to_string(v));
  return static_cast<std::uint16_t>(v);
}

Connection Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) throw sqlite_error(raw, rc);
  // Needed so that sqlite_error's comparison with sqlite3_extended_errcode matches the codes this
  // wrapper receives.
  sqlite3_extended_result_codes(raw, 1);
  return conn;
}

void Connection::busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_.get(), milliseconds); }

void Connection::exec(const char* sql) {
  char* message = nullptr;
  // Runs every statement in sql in order; the error text SQLite allocates is copied and then freed
  // with sqlite3_free before throwing.
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw core::Error(std::move(text));
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled, because the tail pointer is not asked for.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw sqlite_error(db_.get(), rc);
  }
  return Statement(db_.get(), stmt);
}

// Linear search; a hit moves to the front and a miss is prepared and put at the front, so once
// there are more than kCacheSize entries the one used least recently is dropped.
Connection::CachedStatement Connection::cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql == sql) {
      cache_.splice(cache_.begin(), cache_, it);
      return CachedStatement(*cache_.front().statement);
    }
  }
  auto statement = std::make_unique<Statement>(prepare(sql));
  cache_.push_front({std::string(sql), std::move(statement)});
  if (cache_.size() > kCacheSize) cache_.pop_back();
  return CachedStatement(*cache_.front().statement);
}

Transaction::Transaction(Connection& conn, Kind kind) : conn_(conn) {
  // IMMEDIATE takes the write lock now; DEFERRED takes no lock until the first read or write.
  conn_.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
  // Uses sqlite3_exec directly and ignores its result, so the destructor never throws, even while
  // an exception unwinds the stack.
  if (open_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  // If COMMIT throws, open_ stays true, so the destructor still rolls back.
  conn_.exec("COMMIT");
  open_ = false;
}

}  // namespace storage
