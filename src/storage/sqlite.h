#pragma once
// A thin owner of one SQLite connection and its statements. Every failure becomes a core::Error
// whose message is SQLite's own text; parameters are always bound, never spliced into SQL.
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "core/error.h"
#include "core/secure.h"

namespace storage {

// The error SQLite reports for a result code on this connection.
core::Error sqlite_error(sqlite3* db, int rc);

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Binding; indexes are the positional parameters ?1, ?2, ...
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_blob(int index, const std::optional<std::vector<std::uint8_t>>& blob);
  Statement& bind_null(int index);

  // True when a row is ready; false when the statement is done.
  bool step();
  // Steps to completion, for statements that return no rows.
  void run();
  // Clears bindings and rewinds, so a cached statement can run again.
  void reset();

  // Column readers. They check the stored type the way a strict reader would: a text column must
  // hold text, an integer column an integer; the optional forms also accept NULL.
  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> opt_text(int column) const;
  // The same, borrowed: valid until the next step, reset or read of that column.
  std::string_view text_view(int column) const;
  std::optional<std::string_view> opt_text_view(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::vector<std::uint8_t>> opt_blob(int column) const;
  // An integer that must fit 0..65535.
  std::uint16_t u16(int column) const;

 private:
  [[noreturn]] void wrong_type(int column) const;
  sqlite3* db_;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Connection {
 public:
  // Opens with the given SQLITE_OPEN_* flags. Fails with SQLite's error.
  static Connection open(const std::filesystem::path& path, int flags);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  void busy_timeout(int milliseconds);
  // Runs a batch of statements separated by semicolons.
  void exec(const char* sql);
  Statement prepare(std::string_view sql);
  // A prepared statement from the connection's small cache (up to kCacheSize entries, least
  // recently used dropped first). The caller resets it through the returned guard.
  class CachedStatement;
  CachedStatement cached(std::string_view sql);

  sqlite3* handle() const { return db_.get(); }

  static constexpr std::size_t kCacheSize = 16;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  struct CacheEntry {
    std::string sql;
    std::unique_ptr<Statement> statement;
  };
  // Declared after db_ so cached statements are finalized before the connection closes.
  std::unique_ptr<sqlite3, Close> db_;
  std::list<CacheEntry> cache_;
};

// A statement borrowed from the cache; reset when the borrow ends.
class Connection::CachedStatement {
 public:
  explicit CachedStatement(Statement& s) : s_(&s) {}
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement() { s_->reset(); }
  Statement* operator->() const { return s_; }
  Statement& operator*() const { return *s_; }

 private:
  Statement* s_;
};

// BEGIN on construction; rolled back on destruction unless committed.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  Transaction(Connection& conn, Kind kind);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool open_ = true;
};

}  // namespace storage
