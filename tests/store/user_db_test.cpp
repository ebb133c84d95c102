#include "vexmoor/store/user_db.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_dir.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/base/observability.hpp"
#include "vexmoor/db/sqlite.hpp"

namespace vexmoor {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

Incident card(const std::string& id) {
  Incident x;
  x.id = id;
  x.created_at = 10.0;
  x.updated_at = 10.0;
  x.source = IncidentSource::heartbeat;
  x.status = IncidentStatus::open;
  x.color = Color::red;
  x.summary = "Disk nearly full";
  return x;
}

// Sets or clears a file's immutable flag; false where the file system or the
// process's rights do not allow it.
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class UserDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vx-userdb-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    data_ = tmpl;
    legacy_ = data_ / "app.db";
    marker_ = data_ / "legacy_claimed";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(data_, ec);
  }

  // A legacy board file as the machine-wide version left it.
  // That version kept the rollback journal.
  void make_legacy(bool with_card) {
    {
      Store old(legacy_);
      if (with_card) old.create_incident(card("legacy000001"));
      old.add_rule("rules-alone-are-not-activity");
    }
    SqliteConnection db(legacy_);
    auto st = db.prepare("PRAGMA journal_mode = DELETE");
    ASSERT_TRUE(st.step());
    ASSERT_EQ(st.get_text(0), "delete");
  }

  static std::string journal_mode(const fs::path& p) {
    SqliteConnection db(p, SqliteConnection::Mode::read_only);
    auto st = db.prepare("PRAGMA journal_mode");
    return st.step() ? st.get_text(0) : std::string();
  }

  fs::path data_;
  fs::path legacy_;
  fs::path marker_;
};

TEST_F(UserDbTest, UserPathsUseTheSafeUid) {
  struct Case {
    const char* uid;
    const char* folder;
  };
  const Case cases[] = {
      {"a/b:c", "a_b_c"}, {"", "_empty"}, {"  \t", "_empty"}, {"Ab-9_z", "Ab-9_z"}};
  for (const auto& c : cases) {
    auto store = open_user_store(c.uid, data_);
    EXPECT_EQ(store->path(), data_ / "users" / c.folder / "app.db") << c.uid;
    EXPECT_TRUE(fs::exists(store->path())) << c.uid;
  }
}

TEST_F(UserDbTest, FirstSignInClaimsTheLegacyFileOnce) {
  make_legacy(true);
  const std::string legacy_bytes = read_file(legacy_);
  const auto legacy_mtime = fs::last_write_time(legacy_);

  std::string out;
  observability::setup_logging();
  observability::set_sink([&](std::string_view line) { out += line; });
  auto alice = open_user_store("alice@example", data_);
  observability::set_sink({});
  EXPECT_NE(out.find("claimed legacy app.db for uid=alice@example"), std::string::npos) << out;
  EXPECT_NE(out.find("\"level\":\"info\""), std::string::npos) << out;

  auto cards = alice->list_incidents();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].id, "legacy000001");
  EXPECT_EQ(read_file(marker_), "alice@example");
  // The legacy file stays where it was, unchanged; the copy keeps its time.
  EXPECT_EQ(read_file(legacy_), legacy_bytes);
  EXPECT_EQ(fs::last_write_time(data_ / "users" / "alice_example" / "app.db"), legacy_mtime);
  // No partial copies lie around: only the database and, while it is open,
  // its write-ahead log and the log's index.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(data_ / "users" / "alice_example"))
    entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"app.db", "app.db-shm", "app.db-wal"}));
  // The user's copy writes ahead; the legacy file keeps its own journal.
  EXPECT_EQ(journal_mode(data_ / "users" / "alice_example" / "app.db"), "wal");
  EXPECT_EQ(journal_mode(legacy_), "delete");

  // A second user starts empty, and the marker keeps naming the first.
  auto bob = open_user_store("bob", data_);
  EXPECT_TRUE(bob->list_incidents().empty());
  EXPECT_EQ(read_file(marker_), "alice@example");
}

TEST_F(UserDbTest, LegacyWithoutActivityIsNotClaimed) {
  make_legacy(false);
  EXPECT_FALSE(claim_legacy_db("carol", data_));
  EXPECT_FALSE(fs::exists(marker_));
  auto carol = open_user_store("carol", data_);
  EXPECT_TRUE(carol->list_rules().empty());
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(UserDbTest, NoClaimWhenTheUserHasAFileOrTheMarkerExists) {
  make_legacy(true);
  {
    Store own(config::user_db_path("dave", data_));
    own.add_rule("mine");
  }
  EXPECT_FALSE(claim_legacy_db("dave", data_));
  EXPECT_FALSE(fs::exists(marker_));
  auto dave = open_user_store("dave", data_);
  EXPECT_TRUE(dave->list_incidents().empty());
  EXPECT_EQ(dave->list_rules().size(), 1u);

  { std::ofstream(marker_) << "someone-else"; }
  EXPECT_FALSE(claim_legacy_db("erin", data_));
  EXPECT_FALSE(fs::exists(config::user_db_path("erin", data_)));
}

TEST_F(UserDbTest, ExplicitLegacyPathIsUsed) {
  fs::path elsewhere = data_ / "old" / "board.db";
  {
    Store old(elsewhere);
    old.log_action("clear_temp", ActionSource::chat, ActionStatus::ok);
  }
  EXPECT_FALSE(claim_legacy_db("frank", data_));  // no app.db in the data folder
  EXPECT_TRUE(claim_legacy_db("frank", data_, elsewhere));
  Store frank(config::user_db_path("frank", data_));
  EXPECT_EQ(frank.list_action_log().size(), 1u);
}

TEST_F(UserDbTest, ActivityTestAsksTheTablesInTurnAndNeverThrows) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: leave the file as prepared below
    bool active;
  };
  const Case cases[] = {
      {"only a chat thread",
       "CREATE TABLE chat_threads (thread_key TEXT); "
       "INSERT INTO chat_threads VALUES ('k');",
       true},
      {"only an action row, other tables missing",
       "CREATE TABLE action_log (id TEXT); INSERT INTO action_log VALUES ('a');", true},
      {"incident after an empty chat table",
       "CREATE TABLE chat_threads (k TEXT); CREATE TABLE incidents (id TEXT); "
       "INSERT INTO incidents VALUES ('i');",
       true},
      {"empty tables",
       "CREATE TABLE chat_threads (k TEXT); CREATE TABLE incidents (id TEXT); "
       "CREATE TABLE action_log (id TEXT);",
       false},
      {"unrelated table", "CREATE TABLE other (v); INSERT INTO other VALUES (1);", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path p = data_ / ("case" + std::to_string(n++) + ".db");
    {
      SqliteConnection db(p);
      db.exec_script(c.script);
    }
    EXPECT_EQ(legacy_has_activity(p), c.active) << c.name;
  }

  EXPECT_FALSE(legacy_has_activity(data_ / "absent.db"));
  EXPECT_FALSE(fs::exists(data_ / "absent.db"));
  EXPECT_FALSE(legacy_has_activity(data_));  // a folder
  { std::ofstream(data_ / "garbage.db") << "this is not a database file at all, not even close"; }
  EXPECT_FALSE(legacy_has_activity(data_ / "garbage.db"));
  EXPECT_FALSE(claim_legacy_db("gina", data_, data_ / "garbage.db"));

  // Reading leaves the file as it was.
  make_legacy(true);
  std::string before = read_file(legacy_);
  EXPECT_TRUE(legacy_has_activity(legacy_));
  EXPECT_EQ(read_file(legacy_), before);
  EXPECT_FALSE(fs::exists(data_ / "app.db-journal"));
}

TEST_F(UserDbTest, LegacyLeftInsideAnUnfinishedWriteIsRecoveredAndClaimed) {
  make_legacy(true);
  // A writer of the old version dies inside a transaction whose pages already
  // reached the file, leaving a journal that must be rolled back.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      SqliteConnection db(legacy_);
      db.exec_script(
          "PRAGMA cache_size = 2; BEGIN; DELETE FROM incidents; "
          "INSERT INTO action_log (id, detail) SELECT n, hex(randomblob(500)) FROM "
          "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) "
          "SELECT n FROM c);");
      ::_exit(0);  // no commit, no close
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(legacy_.string() + "-journal"));

  EXPECT_TRUE(legacy_has_activity(legacy_));
  auto kim = open_user_store("kim", data_);
  auto cards = kim->list_incidents();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].id, "legacy000001");
  EXPECT_TRUE(kim->list_action_log().empty());
  EXPECT_EQ(read_file(marker_), "kim");
}

TEST_F(UserDbTest, LegacyWithCommitsStillInItsWriteAheadLogIsClaimedWhole) {
  make_legacy(false);
  // A writer of this version commits a card and dies: the card lives
  // only in the log beside the file until someone opens it again.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      auto* db = new Store(legacy_);  // never closed
      db->create_incident(card("walcard00001"));
      ::_exit(0);
    } catch (...) {
      ::_exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  ASSERT_TRUE(fs::exists(legacy_.string() + "-wal"));
  ASSERT_GT(fs::file_size(legacy_.string() + "-wal"), 0u);

  auto nia = open_user_store("nia", data_);
  auto cards = nia->list_incidents();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].id, "walcard00001");
  EXPECT_EQ(read_file(marker_), "nia");
}

TEST_F(UserDbTest, ClaimIsUndoneWhenTheMarkerCannotBeWritten) {
  make_legacy(true);
  fs::create_directories(data_ / "users");
  // The data folder takes no new entries: the copy lands, the marker cannot.
  if (!set_immutable(data_, true)) GTEST_SKIP() << "no immutable flag here";
  bool threw = false;
  try {
    claim_legacy_db("lee", data_);
  } catch (const std::exception&) {
    threw = true;
  }
  set_immutable(data_, false);
  EXPECT_TRUE(threw);
  EXPECT_FALSE(fs::exists(marker_));
  // No half claim: the next person to sign in is not handed the same file.
  EXPECT_FALSE(fs::exists(config::user_db_path("lee", data_)));
  EXPECT_TRUE(claim_legacy_db("lee", data_));
  EXPECT_EQ(read_file(marker_), "lee");
  EXPECT_FALSE(claim_legacy_db("max", data_));
}

TEST_F(UserDbTest, WipeRemovesTheUserFolderAndTheClaimStaysDone) {
  make_legacy(true);
  {
    auto first = open_user_store("henry", data_);
    EXPECT_EQ(first->list_incidents().size(), 1u);
    first->close();
  }
  fs::path folder = data_ / "users" / "henry";
  ASSERT_TRUE(fs::is_directory(folder));
  wipe_user_dir("henry", data_);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_NO_THROW(wipe_user_dir("henry", data_));  // nothing left to remove
  EXPECT_NO_THROW(wipe_user_dir("nobody", data_));
  // The marker stays for good: signing in again starts empty.
  EXPECT_TRUE(fs::exists(marker_));
  auto again = open_user_store("henry", data_);
  EXPECT_TRUE(again->list_incidents().empty());
  EXPECT_TRUE(fs::exists(legacy_));
}

TEST_F(UserDbTest, TheUsersLogGoesWithTheFileAndTheFolder) {
  auto store = open_user_store("omar", data_);
  const fs::path db = store->path();
  EXPECT_EQ(journal_mode(db), "wal");
  store->log_action("clear_temp", ActionSource::chat, ActionStatus::ok);
  // The commit sits in the log until the file is closed.
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_TRUE(fs::exists(db.string() + "-shm"));
  store->close();
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  {
    Store again(db);
    EXPECT_EQ(again.list_action_log().size(), 1u);
  }
  wipe_user_dir("omar", data_);
  EXPECT_FALSE(fs::exists(db.parent_path()));
}

TEST_F(UserDbTest, WipeRemovesEverythingButWhatResists) {
  auto store = open_user_store("ivy", data_);
  store->log_action("clear_temp", ActionSource::chat, ActionStatus::ok);
  store->close();
  fs::path folder = data_ / "users" / "ivy";
  for (int i = 0; i < 8; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << "x";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub" / "inner") << "x";
  // A link out of the folder goes; what it points at stays.
  fs::create_directories(data_ / "outside");
  std::ofstream(data_ / "outside" / "keep") << "x";
  fs::create_directory_symlink(data_ / "outside", folder / "link");
  // The entry met first is the one that cannot be removed.
  fs::path stuck = fs::directory_iterator(folder)->path();
  if (fs::is_directory(fs::symlink_status(stuck)) || fs::is_symlink(stuck))
    stuck = folder / "sub" / "inner";
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "no immutable flag here";

  EXPECT_NO_THROW(wipe_user_dir("ivy", data_));
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_directory()) left.push_back(e.path());
  }
  set_immutable(stuck, false);
  EXPECT_EQ(left, std::vector<fs::path>{stuck});
  EXPECT_FALSE(fs::exists(folder / "app.db"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
  EXPECT_TRUE(fs::exists(data_ / "outside" / "keep"));
}

}  // namespace
}  // namespace vexmoor
