/*
 * Wraps SQLite connections, statements and transactions in RAII types, and turns failed calls into
 * SqliteError. A statement is either owned, from `prepare`, or borrowed from the connection's
 * cache, from `cached`; its destructor finalises the first and only rewinds the second. Callers
 * bind values, call `step` until it gives false, and read columns while it gives true.
 * Transactions run their own SQL through the same cache.
 */
#include "vexmoor/sqlite.hpp"

#include <sqlite3.h>

namespace vexmoor {

namespace {

[[noreturn]] void throw_rc(sqlite3* db, int rc, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  // The connection's message describes its latest failure, so it is used only when that failure is
  // this `rc`; otherwise the generic text for the code is taken.
  msg += (db != nullptr && sqlite3_errcode(db) == rc) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(db != nullptr ? sqlite3_extended_errcode(db) : rc, msg);
}

}  // namespace

// ------------------------------------------------------------------ statement

SqliteStatement::~SqliteStatement() {
  // A moved-from statement has nothing to release.
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    // The cache keeps this statement compiled. Resetting ends any read still open, and clearing
    // the bindings keeps the next borrower of the same SQL from inheriting old values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

SqliteStatement::SqliteStatement(SqliteStatement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), owned_(o.owned_) {
  o.stmt_ = nullptr;
}

void SqliteStatement::fail(int rc) const { throw_rc(db_, rc, "sqlite"); }

// Parameter numbers start at 1, while the column numbers of the getters start at 0. The binders
// return the statement so that calls can be chained.
SqliteStatement& SqliteStatement::bind(int i, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_, i); rc != SQLITE_OK) fail(rc);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int i, std::int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_, i, v); rc != SQLITE_OK) fail(rc);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int i, double v) {
  if (int rc = sqlite3_bind_double(stmt_, i, v); rc != SQLITE_OK) fail(rc);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not live until `step`.
  int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
  return *this;
}

bool SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Leave the statement reusable; the error text is read before the reset.
  std::string msg = std::string("sqlite: ") + sqlite3_errmsg(db_);
  int code = sqlite3_extended_errcode(db_);
  sqlite3_reset(stmt_);
  throw SqliteError(code, msg);
}

// Steps to the end and discards any rows, for SQL that is run for its effect.
void SqliteStatement::run() {
  while (step()) {
  }
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view SqliteStatement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n != nullptr ? std::string_view(n) : std::string_view();
}

// Scans the columns from the left with an exact comparison, so the first of two equal names wins.
// In a long result, look the index up once before the loop.
int SqliteStatement::index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  throw SqliteError(SQLITE_RANGE, "sqlite: no result column named " + std::string(name));
}

bool SqliteStatement::is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::int64_t SqliteStatement::get_int(int i) const { return sqlite3_column_int64(stmt_, i); }

double SqliteStatement::get_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string SqliteStatement::get_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (p == nullptr) return {};
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its byte count. Using it also keeps embedded zero bytes.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

// The view points into SQLite's own memory: it is good only until the next step, reset or release
// of the statement, or a conversion of the same column. Use `get_text` to keep the value.
std::string_view SqliteStatement::get_view(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

// Tells NULL from an empty string, which `get_text` returns alike.
std::optional<std::string> SqliteStatement::get_opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_text(i);
}

std::optional<double> SqliteStatement::get_opt_double(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_double(i);
}

std::optional<std::int64_t> SqliteStatement::get_opt_int(int i) const {
  if (is_null(i)) return std::nullopt;
  return get_int(i);
}

boost::json::value SqliteStatement::get_value(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return get_int(i);
    case SQLITE_FLOAT: return get_double(i);
    // Text and blobs both end up as a JSON string.
    default: return boost::json::string(get_text(i));
  }
}

// ------------------------------------------------------------------ connection

SqliteConnection::SqliteConnection(const std::filesystem::path& path, Mode mode,
                                   int busy_timeout_ms) {
  // Every caller serialises its use of a connection with its own lock, so
  // SQLite's per-connection mutex is not needed.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |=
      mode == Mode::read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.string().c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "sqlite: cannot open " + path.string() + ": " +
                      (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    // A failed open can still hand back a handle, which must be closed, but only after its message
    // and code were read. Closing null does nothing.
    sqlite3_close_v2(db);
    throw SqliteError(code, msg);
  }
  sqlite3_extended_result_codes(db, 1);
  // Without a timeout, a database locked by another connection fails at once instead of being
  // retried.
  if (busy_timeout_ms > 0) sqlite3_busy_timeout(db, busy_timeout_ms);
  db_ = db;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::close() {
  if (db_ == nullptr) return;
  // No borrowed statement may outlive this, since its destructor would reset a finalised handle.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  // close_v2 defers the close should a statement still be unfinalised.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Compiles only the first statement in `sql`; `exec_script` handles several.
SqliteStatement SqliteConnection::prepare(std::string_view sql) {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "sqlite: connection is closed");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw_rc(db_, rc, "sqlite prepare");
  return SqliteStatement(db_, stmt, true);
}

// Keyed by the exact SQL text. Two live borrowers of the same text would share one cursor and one
// set of bindings, so let the first go before asking again.
SqliteStatement SqliteConnection::cached(std::string_view sql) {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "sqlite: connection is closed");
  if (auto it = cache_.find(sql); it != cache_.end())
    return SqliteStatement(db_, it->second, false);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) throw_rc(db_, rc, "sqlite prepare");
  // Stored only once compiled, so SQL that fails leaves no entry behind.
  cache_.emplace(std::string(sql), stmt);
  return SqliteStatement(db_, stmt, false);
}

void SqliteConnection::exec_script(std::string_view sql) {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "sqlite: connection is closed");
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // `tail` is set just past the statement compiled. For "BEGIN;COMMIT;" it is offset 6 after the
    // first pass and 13, the end, after the second. Each statement runs before the next is
    // compiled, so later ones can use tables made earlier. Should one fail, those before it stay
    // done unless the caller holds a transaction.
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) throw_rc(db_, rc, "sqlite prepare");
    if (stmt == nullptr) break;  // only white space or comments left
    SqliteStatement s(db_, stmt, true);
    s.run();
    p = tail;
  }
}

int SqliteConnection::changes() const { return sqlite3_changes(db_); }

bool SqliteConnection::in_transaction() const {
  // SQLite switches autocommit off between BEGIN and the matching COMMIT or ROLLBACK.
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// ------------------------------------------------------------------ transaction

SqliteTransaction::SqliteTransaction(SqliteConnection& db) : db_(db) {
  // IMMEDIATE takes the write lock now, so a busy database fails here rather than at the first
  // write. Transactions do not nest: a second BEGIN throws.
  db_.cached("BEGIN IMMEDIATE").run();
}

SqliteTransaction::~SqliteTransaction() {
  // SQLite rolls back by itself after some errors, such as a full disk, and then there is nothing
  // left to undo.
  if (done_ || !db_.in_transaction()) return;
  try {
    db_.cached("ROLLBACK").run();
  } catch (...) {
    // A failed rollback leaves SQLite to roll back when the connection closes.
  }
}

void SqliteTransaction::commit() {
  db_.cached("COMMIT").run();
  // Set only after COMMIT succeeded: if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace vexmoor
