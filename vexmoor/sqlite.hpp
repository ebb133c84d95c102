// A thin RAII layer over SQLite's C API: a connection, prepared statements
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

struct sqlite3;
struct sqlite3_stmt;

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
  enum class Mode { read_write_create, read_only };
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

}  // namespace vexmoor
