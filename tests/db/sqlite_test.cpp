/*
 * Exercises the SQLite wrapper on real databases: binding and reading, statement reuse, rollback,
 * errors, open modes and write-ahead logging. The fixture gives each test a directory of its own,
 * so databases with the same name never meet. Connections and statements are locals and are gone
 * before TearDown removes the directory. Inner blocks close a connection early where the next step
 * needs the file closed or looks at what the close left on disk.
 */
#include "vexmoor/db/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/platform/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexmoor {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vexmoor::testing::make_temp_dir("vx-sqlite");
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed removal here instead of throwing out of
    // TearDown; the result is ignored.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(SqliteTest, BoundValuesRoundTripByIndexAndName) {
  SqliteConnection db(dir_ / "a.db");
  db.exec_script("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT);");
  // Text that looks like SQL stays data.
  const std::string evil = "x'); DROP TABLE t; --";
  // bind_all fills ?1 to ?4 in argument order, and the empty optional is stored as NULL.
  db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)")
      .bind_all(std::int64_t{42}, 2.5, evil, std::optional<std::string>{})
      .run();
  auto st = db.prepare("SELECT i, r, s, n FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_int("i"), 42);
  EXPECT_DOUBLE_EQ(st.get_double("r"), 2.5);
  EXPECT_EQ(st.get_text("s"), evil);
  EXPECT_TRUE(st.is_null("n"));
  EXPECT_EQ(st.get_opt_text("n"), std::nullopt);
  // get_value keeps the stored type in JSON: 42 stays an integer, 2.5 a double, and NULL becomes
  // null.
  EXPECT_EQ(st.get_value(0), boost::json::value(42));
  EXPECT_EQ(st.get_value(1), boost::json::value(2.5));
  EXPECT_TRUE(st.get_value(3).is_null());
  EXPECT_THROW(st.index("nope"), SqliteError);
  EXPECT_FALSE(st.step());
}

TEST_F(SqliteTest, TextWithNulAndNonAsciiKeepsEveryByte) {
  SqliteConnection db(dir_ / "a.db");
  db.exec_script("CREATE TABLE t (s TEXT);");
  // The explicit length 5 counts a, NUL, b and the two bytes of é. Without it the constructor
  // would stop at the NUL and keep one byte.
  const std::string text("a\0b\xc3\xa9", 5);
  db.prepare("INSERT INTO t VALUES (?1)").bind(1, text).run();
  auto st = db.prepare("SELECT s FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), text);
}

TEST_F(SqliteTest, CachedStatementIsResetForTheNextUse) {
  SqliteConnection db(dir_ / "a.db");
  db.exec_script("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);");
  {
    // This handle is dropped with row 3 still unread. When the same SQL is asked for again, a
    // statement that was not reset would go on to 3, and one that kept its old binding would start
    // at 2; only a reset and newly bound one gives 1.
    auto st = db.cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
    st.bind(1, 2);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_int(0), 2);
    // Left mid-way on purpose.
  }
  auto st = db.cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
  st.bind(1, 1);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_int(0), 1);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  SqliteConnection db(dir_ / "a.db");
  db.exec_script("CREATE TABLE t (v INTEGER);");
  try {
    // The throw unwinds tx before the handler runs, and its destructor rolls back the insert of 1.
    SqliteTransaction tx(db);
    db.prepare("INSERT INTO t VALUES (1)").run();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(db.in_transaction());
  {
    SqliteTransaction tx(db);
    db.prepare("INSERT INTO t VALUES (2)").run();
    tx.commit();
  }
  // Joins all rows into one text, so "2" proves both that 1 was undone and that 2 was kept.
  auto st = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "2");
}

TEST_F(SqliteTest, ErrorsCarryCodeAndMessage) {
  SqliteConnection db(dir_ / "a.db");
  try {
    // SQLite resolves table names while preparing, so this fails before any step.
    db.prepare("SELECT * FROM missing_table");
    FAIL() << "prepare succeeded";
  } catch (const SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find("missing_table"), std::string::npos);
    EXPECT_NE(e.code(), 0);
  }
  db.exec_script("CREATE TABLE u (k TEXT PRIMARY KEY);");
  db.prepare("INSERT INTO u VALUES ('a')").run();
  // The duplicate key is only found when the statement runs; preparing it is no error.
  EXPECT_THROW(db.prepare("INSERT INTO u VALUES ('a')").run(), SqliteError);
}

TEST_F(SqliteTest, ReadOnlyOpenNeitherCreatesNorWrites) {
  // Neither of these modes may create a file, unlike the default one used below. The exists check
  // after each attempt catches an open that throws but leaves an empty file behind.
  EXPECT_THROW(SqliteConnection(dir_ / "absent.db", SqliteConnection::Mode::read_only),
               SqliteError);
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));
  EXPECT_THROW(SqliteConnection(dir_ / "absent.db", SqliteConnection::Mode::read_write),
               SqliteError);
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));
  {
    SqliteConnection db(dir_ / "a.db");
    db.exec_script("CREATE TABLE t (v INTEGER);");
  }
  SqliteConnection ro(dir_ / "a.db", SqliteConnection::Mode::read_only);
  // SQLite lets a write be prepared on a read-only connection; the refusal comes when it runs.
  EXPECT_THROW(ro.prepare("INSERT INTO t VALUES (1)").run(), SqliteError);
}

TEST_F(SqliteTest, UseAfterCloseThrows) {
  SqliteConnection db(dir_ / "a.db");
  db.close();
  // A second close has to be harmless.
  db.close();
  EXPECT_FALSE(db.is_open());
  EXPECT_THROW(db.prepare("SELECT 1"), SqliteError);
  EXPECT_THROW(db.cached("SELECT 1"), SqliteError);
}

TEST_F(SqliteTest, WriteAheadLogWhereTheFileCanTakeIt) {
  // Gives the first column of the first row as text, or an empty string when there is no row.
  auto pragma = [](SqliteConnection& db, const char* sql) {
    auto st = db.prepare(sql);
    return st.step() ? st.get_text(0) : std::string();
  };
  {
    SqliteConnection db(dir_ / "a.db");
    db.exec_script("CREATE TABLE t (v INTEGER);");
  }
  struct Case {
    const char* name;
    // A function rather than an open connection, so that each case opens its database only when
    // its turn comes.
    std::function<std::unique_ptr<SqliteConnection>()> open;
    bool switched;
    const char* journal;
    const char* synchronous;  // 1 normal, 2 full
  };
  const fs::path file = dir_ / "a.db";
  // The order matters: the read-only case must see the file while its journal is still "delete",
  // because the next case switches that same file to WAL for good.
  const Case cases[] = {
      {"read-only file", [&] { return std::make_unique<SqliteConnection>(file, SqliteConnection::Mode::read_only); },
       false, "delete", "2"},
      {"file", [&] { return std::make_unique<SqliteConnection>(file); }, true, "wal", "1"},
      {"in memory", [] { return std::make_unique<SqliteConnection>(":memory:"); }, false, "memory",
       "2"},
  };
  for (const Case& c : cases) {
    auto db = c.open();
    // Where the journal can't be switched, synchronous must stay at full; it is lowered to normal
    // only together with WAL.
    EXPECT_EQ(use_write_ahead_log(*db), c.switched) << c.name;
    EXPECT_EQ(pragma(*db, "PRAGMA journal_mode"), c.journal) << c.name;
    EXPECT_EQ(pragma(*db, "PRAGMA synchronous"), c.synchronous) << c.name;
  }
  // The mode stays with the file; a commit goes to the log, and the log is
  // laid into the file and removed when the last connection closes.
  {
    SqliteConnection db(file);
    EXPECT_EQ(pragma(db, "PRAGMA journal_mode"), "wal");
    db.exec_script("INSERT INTO t VALUES (7);");
    EXPECT_TRUE(fs::exists(file.string() + "-wal"));
  }
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  // With the log gone, reading 7 shows that the row reached the main file.
  SqliteConnection ro(file, SqliteConnection::Mode::read_only);
  EXPECT_EQ(pragma(ro, "SELECT v FROM t"), "7");
}

// SQLite takes names as UTF-8; a data folder in a profile such as
// C:\Users\José must reach it as the same file.
TEST_F(SqliteTest, ANameOutsideAsciiOpensThatFile) {
  // path_from_utf8 is needed because on Windows a path built from a plain narrow string is read in
  // the active code page, not as UTF-8.
  const fs::path dir = dir_ / platform::path_from_utf8("Jos\xc3\xa9");
  fs::create_directory(dir);
  const std::string name = "\xd0\x91\xd0\xb0\xd0\xb7\xd0\xb0 \xe2\x98\x95.db";
  const fs::path file = dir / platform::path_from_utf8(name);
  {
    SqliteConnection db(file);
    db.exec_script("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7);");
  }
  // The writes went into that file, and no file of another name was made.
  EXPECT_GT(fs::file_size(file), 0u);
  std::vector<std::string> names;
  // The connection is closed by now, so the listing must hold exactly this one name; it is turned
  // back into UTF-8 to be compared byte for byte.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(platform::path_to_utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{name});
  SqliteConnection ro(file, SqliteConnection::Mode::read_only);
  auto st = ro.prepare("SELECT v FROM t");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_int(0), 7);
}

}  // namespace
}  // namespace vexmoor
