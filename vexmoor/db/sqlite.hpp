// A thin, header-only RAII layer over SQLite's C API: a connection, prepared statements
// with bound parameters, rows read by column index or name, and a transaction
// guard. No SQL text is ever assembled from data: values travel as bound
// parameters only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <sqlite3.h>

#include "vexmoor/base/observability.hpp"
#include "vexmoor/platform/files.hpp"
#include "vexmoor/platform/paths.hpp"

namespace vexmoor {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  // SQLite's (extended) result code.
  int code() const { return code_; }

 private:
  int code_;
};

// One prepared statement. Owned statements are finalised on destruction;
// statements borrowed from a connection's cache are reset and their bindings
// cleared instead, ready for the next use.
class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, bool owned)
      : db_(db), stmt_(stmt), owned_(owned) {}
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& o) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Parameters are numbered from 1.
  SqliteStatement& bind(int i, std::nullptr_t);
  SqliteStatement& bind(int i, std::int64_t v);
  SqliteStatement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  SqliteStatement& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  SqliteStatement& bind(int i, double v);
  SqliteStatement& bind(int i, std::string_view v);
  SqliteStatement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  SqliteStatement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  template <class T>
  SqliteStatement& bind(int i, const std::optional<T>& v) {
    if (v) return bind(i, *v);
    return bind(i, nullptr);
  }
  // Binds the arguments to parameters 1, 2, ...
  template <class... A>
  SqliteStatement& bind_all(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  // Steps once: true when a row is available, false when done.
  bool step();
  // Steps to the end (statements without rows).
  void run();
  void reset();

  int column_count() const;
  std::string_view column_name(int i) const;
  // Index of a result column by name; throws SqliteError when absent.
  int index(std::string_view name) const;

  bool is_null(int i) const;
  std::int64_t get_int(int i) const;
  double get_double(int i) const;
  std::string get_text(int i) const;
  // The text without a copy; valid until the next step or reset.
  std::string_view get_view(int i) const;
  std::optional<std::string> get_opt_text(int i) const;
  std::optional<double> get_opt_double(int i) const;
  std::optional<std::int64_t> get_opt_int(int i) const;
  // The value in its stored type: null, integer, real or text (blobs as text).
  boost::json::value get_value(int i) const;

  bool is_null(std::string_view name) const { return is_null(index(name)); }
  std::int64_t get_int(std::string_view name) const { return get_int(index(name)); }
  double get_double(std::string_view name) const { return get_double(index(name)); }
  std::string get_text(std::string_view name) const { return get_text(index(name)); }
  std::optional<std::string> get_opt_text(std::string_view name) const {
    return get_opt_text(index(name));
  }
  std::optional<double> get_opt_double(std::string_view name) const {
    return get_opt_double(index(name));
  }
  std::optional<std::int64_t> get_opt_int(std::string_view name) const {
    return get_opt_int(index(name));
  }
  boost::json::value get_value(std::string_view name) const { return get_value(index(name)); }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
};

class SqliteConnection {
 public:
  // read_write opens an existing file only.
  enum class Mode { read_write_create, read_write, read_only };
  // Opens the file; throws SqliteError on failure. A busy handler waits up to
  // `busy_timeout_ms` when another process holds the file's lock.
  explicit SqliteConnection(const std::filesystem::path& path, Mode mode = Mode::read_write_create,
                            int busy_timeout_ms = 5000);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // A fresh statement, finalised when it goes out of scope.
  SqliteStatement prepare(std::string_view sql);
  // A statement from this connection's cache (prepared once per SQL text);
  // reset when the returned handle goes out of scope.
  SqliteStatement cached(std::string_view sql);
  // Runs a fixed script of statements without parameters.
  void exec_script(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const;
  bool in_transaction() const;
  // Finalises cached statements and closes; idempotent.
  void close();
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// BEGIN on construction; ROLLBACK on destruction unless committed.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteConnection& db);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  void commit();

 private:
  SqliteConnection& db_;
  bool done_ = false;
};

// ------------------------------------------------------------------ definitions

namespace sqlite_detail {

[[noreturn]] inline void throw_rc(sqlite3* db, int rc, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += (db != nullptr && sqlite3_errcode(db) == rc) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(db != nullptr ? sqlite3_extended_errcode(db) : rc, msg);
}

}  // namespace sqlite_detail

// ------------------------------------------------------------------ statement

inline SqliteStatement::~SqliteStatement() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

inline SqliteStatement::SqliteStatement(SqliteStatement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), owned_(o.owned_) {
  o.stmt_ = nullptr;
}

inline void SqliteStatement::fail(int rc) const { sqlite_detail::throw_rc(db_, rc, "sqlite"); }

inline SqliteStatement& SqliteStatement::bind(int i, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_, i); rc != SQLITE_OK) fail(rc);
  return *this;
}

inline SqliteStatement& SqliteStatement::bind(int i, std::int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_, i, v); rc != SQLITE_OK) fail(rc);
  return *this;
}

inline SqliteStatement& SqliteStatement::bind(int i, double v) {
  if (int rc = sqlite3_bind_double(stmt_, i, v); rc != SQLITE_OK) fail(rc);
  return *this;
}

inline SqliteStatement& SqliteStatement::bind(int i, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

inline bool SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Leave the statement reusable; the error text is read before the reset.
  std::string msg = std::string("sqlite: ") + sqlite3_errmsg(db_);
  int code = sqlite3_extended_errcode(db_);
  sqlite3_reset(stmt_);
  throw SqliteError(code, msg);
}

inline void SqliteStatement::run() {
  while (step()) {
  }
}

inline void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

inline int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

inline std::string_view SqliteStatement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n != nullptr ? std::string_view(n) : std::string_view();
}

inline int SqliteStatement::index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  throw SqliteError(SQLITE_RANGE, "sqlite: no result column named " + std::string(name));
}

inline bool SqliteStatement::is_null(int i) const {
  return sqlite3_column_type(stmt_, i) == SQLITE_NULL;
}

inline std::int64_t SqliteStatement::get_int(int i) const { return sqlite3_column_int64(stmt_, i); }

inline double SqliteStatement::get_double(int i) const { return sqlite3_column_double(stmt_, i); }

inline std::string SqliteStatement::get_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

inline std::string_view SqliteStatement::get_view(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

inline std::optional<std::string> SqliteStatement::get_opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_text(i);
}

inline std::optional<double> SqliteStatement::get_opt_double(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_double(i);
}

inline std::optional<std::int64_t> SqliteStatement::get_opt_int(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_int(i);
}

inline boost::json::value SqliteStatement::get_value(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return get_int(i);
    case SQLITE_FLOAT: return get_double(i);
    default: return boost::json::string(get_text(i));
  }
}

// ------------------------------------------------------------------ connection

inline SqliteConnection::SqliteConnection(const std::filesystem::path& path, Mode mode,
                                          int busy_timeout_ms) {
  // Every caller serialises its use of a connection with its own lock, so
  // SQLite's per-connection mutex is not needed.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case Mode::read_write_create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Mode::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case Mode::read_only: flags |= SQLITE_OPEN_READONLY; break;
  }
  const std::string name = vexmoor::platform::path_to_utf8(path);
  // The database is created private before SQLite opens it; SQLite gives
  // its journal and WAL files the database's own mode.
  if (mode == Mode::read_write_create && !path.empty() && path != ":memory:" &&
      !name.starts_with("file:"))
    vexmoor::platform::ensure_private_file(path);
  sqlite3* db = nullptr;
  // SQLite takes file names as UTF-8.
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "sqlite: cannot open " + name + ": " +
                      (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    throw SqliteError(code, msg);
  }
  sqlite3_extended_result_codes(db, 1);
  if (busy_timeout_ms > 0) sqlite3_busy_timeout(db, busy_timeout_ms);
  db_ = db;
}

inline SqliteConnection::~SqliteConnection() { close(); }

inline void SqliteConnection::close() {
  if (db_ == nullptr) return;
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  // close_v2 defers the close should a statement still be unfinalised.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

inline SqliteStatement SqliteConnection::prepare(std::string_view sql) {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "sqlite: connection is closed");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) sqlite_detail::throw_rc(db_, rc, "sqlite prepare");
  return SqliteStatement(db_, stmt, true);
}

inline SqliteStatement SqliteConnection::cached(std::string_view sql) {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "sqlite: connection is closed");
  if (auto it = cache_.find(sql); it != cache_.end())
    return SqliteStatement(db_, it->second, false);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) sqlite_detail::throw_rc(db_, rc, "sqlite prepare");
  cache_.emplace(std::string(sql), stmt);
  return SqliteStatement(db_, stmt, false);
}

inline void SqliteConnection::exec_script(std::string_view sql) {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "sqlite: connection is closed");
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) sqlite_detail::throw_rc(db_, rc, "sqlite prepare");
    if (stmt == nullptr) break;  // only white space or comments left
    SqliteStatement s(db_, stmt, true);
    s.run();
    p = tail;
  }
}

inline int SqliteConnection::changes() const { return sqlite3_changes(db_); }

inline bool SqliteConnection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// ------------------------------------------------------------------ transaction

inline SqliteTransaction::SqliteTransaction(SqliteConnection& db) : db_(db) {
  db_.cached("BEGIN IMMEDIATE").run();
}

inline SqliteTransaction::~SqliteTransaction() {
  if (done_ || !db_.in_transaction()) return;
  try {
    db_.cached("ROLLBACK").run();
  } catch (...) {
    // A destructor may not throw: SQLite rolls back when the connection closes.
    observability::get_logger("db").dropped("rollback failed");
  }
}

inline void SqliteTransaction::commit() {
  db_.cached("COMMIT").run();
  done_ = true;
}

// ------------------------------------------------------------------ journal

// Puts the file in write-ahead-log mode (kept in the file) and this
// connection on syncs at checkpoints only: a commit then costs no fsync, and
// a power loss or system crash can drop the last commits but never corrupts
// the file; a crash of the process loses nothing. False, with the rollback
// journal and full syncs kept, where the file cannot take the log (an
// in-memory database, a file system without shared memory, a busy file).
// Outside any transaction.
inline bool use_write_ahead_log(SqliteConnection& db) {
  try {
    auto st = db.prepare("PRAGMA journal_mode = WAL");
    if (!st.step() || st.get_text(0) != "wal") return false;
  } catch (const SqliteError&) {
    return false;
  }
  db.exec_script("PRAGMA synchronous = NORMAL");
  return true;
}

}  // namespace vexmoor
