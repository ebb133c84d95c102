// Clearing the temporary folder on Linux: only this account's leftovers go;
// what a process holds open, what changed within a day and folders holding
// either stay and count as in use; TMPDIR is honoured after TEMP and TMP.
#include "vexmoor/platform/temp.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_age.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/actions/executor.hpp"
#include "vexmoor/platform/dirs.hpp"

// POSIX leaves this declaration to the program; Holder passes it to posix_spawn so that the child
// shell inherits the test's environment.
extern char** environ;

namespace vexmoor::platform {
namespace {

namespace fs = std::filesystem;
using testing::age_path;

// In seconds, and a full day past the one-day limit, so an aged entry cannot sit near the boundary
// while a test runs.
constexpr double TWO_DAYS = 2 * 86400.0;

// Changes one environment variable for the object's lifetime and then puts the earlier state back,
// since the environment is shared by the whole process and would leak into later tests. A null
// value unsets the variable, while "" sets it to empty.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change below, because the pointer from getenv may no longer be valid once
    // the variable is set again.
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) vexmoor::platform::set_env(name, value);
    else vexmoor::platform::unset_env(name);
  }
  ~ScopedEnv() {
    // A variable that was set but empty comes back as empty; only one that was absent is unset.
    if (old_) vexmoor::platform::set_env(name_, old_->c_str());
    else vexmoor::platform::unset_env(name_);
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

void write_file(const fs::path& p) { std::ofstream(p) << "x"; }

// A live child holding `file` open on descriptor 3 (and nothing else of the
// folder), killed when the object goes.
class Holder {
 public:
  explicit Holder(const fs::path& file) {
    // With -c, the argument after the script becomes $0, so the path needs no escaping. The second
    // exec turns the shell into sleep under the same pid, which keeps descriptor 3 open and leaves
    // no grandchild behind after the kill.
    const std::string script = "exec 3<\"$0\"; exec sleep 60";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), file.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
  }
  ~Holder() {
    // kill with a pid of -1 would signal every process this account may signal, so a failed spawn
    // has to be skipped here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the child's descriptor 3 points at the file.
  bool holding(const fs::path& file) const {
    const fs::path fd = "/proc/" + std::to_string(pid_) + "/fd/3";
    // posix_spawn can return before the shell has opened the file, so this polls up to 500 times,
    // 10 ms apart, or about five seconds.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      // Follows the /proc link and compares file identity. While the descriptor does not exist
      // yet, the error_code form returns false instead of throwing.
      if (fs::equivalent(fd, file, ec)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// Points TEMP at the folder just for this call; TEMP is looked at before TMP and TMPDIR, so their
// values do not matter.
std::string clear_detail(const fs::path& folder) {
  ScopedEnv temp("TEMP", folder.c_str());
  const actions::ActionResult r = actions::execute("clear_temp");
  EXPECT_TRUE(r.ok()) << r.detail_text();
  return r.detail_text();
}

TEST(ClearTemp, KeepsWhatIsOpenOrFreshAndTheFoldersHoldingThem) {
  testing::TempDir tmp("vx-cleartemp");
  const fs::path t = tmp.path();
  write_file(t / "old.log");
  fs::create_directories(t / "old-build" / "obj");
  write_file(t / "old-build" / "obj" / "a.o");
  write_file(t / "held.lock");
  fs::create_directories(t / "held-dir" / "deep");
  write_file(t / "held-dir" / "deep" / "db.sqlite");
  fs::create_directories(t / "fresh-inside");
  write_file(t / "fresh-inside" / "old.txt");
  // Ages what exists so far; the fresh entries are written afterwards so that they keep their
  // current times.
  for (const auto& e : fs::directory_iterator(t)) age_path(e.path(), TWO_DAYS);
  // Changed a second ago, directly and one level down (the folder's own
  // time set back again, so only the entry inside is fresh).
  write_file(t / "fresh.txt");
  write_file(t / "fresh-inside" / "now.txt");
  const std::time_t then = std::time(nullptr) - 2 * 86400;
  // Access time first, then modification time. Creating now.txt has just renewed the folder's
  // modification time.
  const timespec old[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "fresh-inside").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  Holder holds_file(t / "held.lock");
  Holder holds_deep(t / "held-dir" / "deep" / "db.sqlite");
  // Clearing must wait for both children: these files are two days old, so without an open
  // descriptor they would be removed and the counts would change.
  ASSERT_TRUE(holds_file.holding(t / "held.lock"));
  ASSERT_TRUE(holds_deep.holding(t / "held-dir" / "deep" / "db.sqlite"));

  // Removed: old.log, old-build. In use: held.lock, held-dir, fresh.txt,
  // fresh-inside.
  EXPECT_EQ(clear_detail(t), "Cleared 2 temp items (4 in use).");
  EXPECT_FALSE(fs::exists(t / "old.log"));
  // The whole tree counts as one item, so old.log and old-build make two despite the nested a.o.
  EXPECT_FALSE(fs::exists(t / "old-build"));
  EXPECT_TRUE(fs::exists(t / "held.lock"));
  EXPECT_TRUE(fs::exists(t / "held-dir" / "deep" / "db.sqlite"));
  EXPECT_TRUE(fs::exists(t / "fresh.txt"));
  // A folder in use stays whole, its old entries too.
  EXPECT_TRUE(fs::exists(t / "fresh-inside" / "now.txt"));
  EXPECT_TRUE(fs::exists(t / "fresh-inside" / "old.txt"));
}

TEST(ClearTemp, LeavesOtherAccountsEntriesUncounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  testing::TempDir tmp("vx-cleartemp-owner");
  const fs::path t = tmp.path();
  write_file(t / "theirs.tmp");
  // The folder belongs to the test's account but the file inside will not, which makes it the one
  // entry counted as in use.
  fs::create_directories(t / "mine-with-theirs");
  write_file(t / "mine-with-theirs" / "theirs.tmp");
  write_file(t / "mine.tmp");
  ASSERT_EQ(::lchown((t / "theirs.tmp").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::lchown((t / "mine-with-theirs" / "theirs.tmp").c_str(), 65534, 65534), 0);
  for (const auto& e : fs::directory_iterator(t)) age_path(e.path(), TWO_DAYS);

  // Of three top-level entries, mine.tmp is cleared and mine-with-theirs is in use; theirs.tmp
  // appears in neither number.
  EXPECT_EQ(clear_detail(t), "Cleared 1 temp items (1 in use).");
  EXPECT_TRUE(fs::exists(t / "theirs.tmp"));
  EXPECT_TRUE(fs::exists(t / "mine-with-theirs" / "theirs.tmp"));
  EXPECT_FALSE(fs::exists(t / "mine.tmp"));
}

TEST(ClearTemp, FolderComesFromTempThenTmpThenTmpdir) {
  testing::TempDir a("vx-ct-a"), b("vx-ct-b"), c("vx-ct-c");
  // One setting of the three variables and the folder expected to be cleared; null means unset and
  // "" means set but empty, and both must fall through to the next variable.
  struct Case {
    const char* temp;
    const char* tmp;
    const char* tmpdir;
    const fs::path* cleared;
  };
  // These strings own the text that the cases point into, so they have to live as long as the
  // array.
  const std::string pa = a.path().string(), pb = b.path().string(), pc = c.path().string();
  const Case cases[] = {
      {pa.c_str(), pb.c_str(), pc.c_str(), &a.path()},
      {"", pb.c_str(), pc.c_str(), &b.path()},
      {nullptr, nullptr, pc.c_str(), &c.path()},
      {"", "", pc.c_str(), &c.path()},
  };
  for (const Case& k : cases) {
    for (const fs::path* d : {&a.path(), &b.path(), &c.path()}) {
      // Written anew for each case, because the previous one removed a leftover.
      write_file(*d / "leftover");
      age_path(*d / "leftover", TWO_DAYS);
    }
    ScopedEnv e1("TEMP", k.temp), e2("TMP", k.tmp), e3("TMPDIR", k.tmpdir);
    const actions::ActionResult r = actions::execute("clear_temp");
    EXPECT_EQ(r.detail_text(), "Cleared 1 temp items (0 in use).");
    // Compares addresses, not path text: the leftover must survive in the two folders that were
    // not chosen.
    for (const fs::path* d : {&a.path(), &b.path(), &c.path()})
      EXPECT_EQ(fs::exists(*d / "leftover"), d != k.cleared) << *d;
  }
  EXPECT_EQ(temp_folder_variables(), (std::vector<std::string>{"TEMP", "TMP", "TMPDIR"}));
}

}  // namespace
}  // namespace vexmoor::platform
