// The data folder and everything the board writes there is readable by this
// account only, whatever the umask, and a loose tree is closed at start.
#include "vexmoor/platform/files.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vexmoor/app/listen.hpp"
#include "vexmoor/base/config.hpp"
#include "vexmoor/runtime/session_lock.hpp"
#include "vexmoor/store/store.hpp"
#include "vexmoor/store/user_db.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::platform {
namespace {

namespace fs = std::filesystem;

// Sets the process-wide umask and restores the previous one, which the umask call itself returns,
// so other tests are not affected.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Points VEXMOOR_DATA_DIR at a test folder and restores the earlier value on destruction, or
// unsets the variable if there was none.
class ScopedDataDir {
 public:
  explicit ScopedDataDir(const fs::path& p) {
    if (const char* v = std::getenv("VEXMOOR_DATA_DIR")) old_ = v;
    vexmoor::platform::set_env("VEXMOOR_DATA_DIR", p.c_str());
  }
  ~ScopedDataDir() {
    if (old_) vexmoor::platform::set_env("VEXMOOR_DATA_DIR", old_->c_str());
    else vexmoor::platform::unset_env("VEXMOOR_DATA_DIR");
  }

 private:
  std::optional<std::string> old_;
};

// Uses lstat, so a link reports its own mode and not its target's. The mask also keeps the setuid,
// setgid and sticky bits, so a stray one would fail an exact comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every folder and file below `root`, relative, with its mode.
std::map<std::string, mode_t> modes_below(const fs::path& root) {
  // The root itself is not part of the result, so a test that cares about its mode has to check it
  // separately.
  std::map<std::string, mode_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_symlink()) out[fs::relative(e.path(), root).string()] = mode_of(e.path());
  return out;
}

// Sets the mode explicitly, so the file starts at exactly 0644 whatever umask the test runs under.
void write_loose(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms(0644));
}

// Under umask 022 an ordinary create would give 0755 folders and 0644 files, so owner-only modes
// can appear only if the code asks for them.
TEST(PrivateFiles, EverythingTheBoardCreatesIsOwnerOnlyUnderUmask022) {
  testing::TempDir tmp("vx-private");
  const fs::path data = tmp.path() / "share" / "vexmoor";
  ScopedUmask um(022);
  ScopedDataDir env(data);

  ASSERT_EQ(config::compute_data_dir(), data);
  {
    // Both stores stay open until the end of this block, so that the side files SQLite keeps
    // beside an open database are present when the modes are read.
    Store boot(data / "boot.db");
    boot.add_rule("make", "builds");
    auto user = open_user_store("uid-1", data);
    user->add_rule("cargo", "builds");
    listen::write_listen_file("127.0.0.1", 8765, std::string("token"), data);
    write_session_invalidate(data);
    // The packaged program's log: in a child, since it takes over stdout.
    const pid_t child = ::fork();
    // The child leaves through _exit, so it neither runs the remaining tests nor destroys the
    // temporary folder that the parent still uses.
    if (child == 0) {
      listen::pin_frozen_stdio(true, data);
      std::puts("a log line");
      // _exit does not flush stdio buffers; without this the line could be missing from the log.
      std::fflush(stdout);
      ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    // Waiting for a normal exit with status 0 also ensures that desktop.log is complete before it
    // is inspected.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    const auto modes = modes_below(tmp.path());
    // The mode loop below would pass over a file that was never created, so the expected names are
    // checked first.
    for (const char* must : {"share", "share/vexmoor", "share/vexmoor/boot.db",
                             "share/vexmoor/users", "share/vexmoor/users/uid-1",
                             "share/vexmoor/users/uid-1/app.db", "share/vexmoor/board.listen",
                             "share/vexmoor/desktop.log", "share/vexmoor/session.invalidate"})
      EXPECT_TRUE(modes.count(must)) << must << " was not created";
    // SQLite's side files, while the databases are open, too.
    for (const auto& [path, mode] : modes) {
      const bool dir = fs::is_directory(tmp.path() / path);
      // Starting at the temporary folder also covers "share", the parent of the data folder.
      EXPECT_EQ(mode, dir ? 0700 : 0600) << path;
    }
  }
  EXPECT_NE(testing::read_file(data / "desktop.log").find("a log line"), std::string::npos);
}

TEST(PrivateFiles, ALooseTreeIsClosedAtStartWithoutFollowingLinks) {
  testing::TempDir tmp("vx-loose");
  const fs::path data = tmp.path() / "vexmoor";
  const fs::path outside = tmp.path() / "outside.txt";
  fs::create_directories(data / "users" / "u1");
  for (const fs::path& d : {data, data / "users", data / "users" / "u1"})
    fs::permissions(d, fs::perms(0755));
  write_loose(data / "boot.db", "db");
  write_loose(data / "users" / "u1" / "app.db", "db");
  write_loose(data / "users" / "u1" / "app.db-wal", "wal");
  write_loose(data / "board.listen", "{}");
  write_loose(data / "desktop.log", "log");
  write_loose(data / "users" / "u1" / "hook.sh", "#!/bin/sh");
  // Starts at 0755 so that closing it should drop the group and other bits and leave 0700, not the
  // 0600 of a plain file.
  fs::permissions(data / "users" / "u1" / "hook.sh", fs::perms(0755));
  write_loose(outside, "not ours to change");
  fs::create_symlink(outside, data / "link");
  // Not the board's: the folder may be set to a shared place.
  write_loose(data / "notes.txt", "someone else's");
  ScopedDataDir env(data);

  // This call does the closing, so the loose tree and the variable must both be in place before
  // it.
  ASSERT_EQ(config::compute_data_dir(), data);

  std::map<std::string, mode_t> modes = modes_below(data);
  EXPECT_EQ(modes["notes.txt"], 0644u);
  // Taken out, like hook.sh below, so that the loop can hold all remaining entries to one rule.
  modes.erase("notes.txt");
  EXPECT_EQ(modes["users/u1/hook.sh"], 0700u) << "the owner's execute right was taken";
  modes.erase("users/u1/hook.sh");
  // The folders are users and users/u1; the files are boot.db, board.listen, desktop.log, app.db
  // and app.db-wal.
  ASSERT_EQ(modes.size(), 7u);  // two folders, five files; the link is not counted
  for (const auto& [path, mode] : modes) {
    const bool dir = fs::is_directory(data / path);
    EXPECT_EQ(mode, dir ? 0700 : 0600) << path;
  }
  // Checked by itself because modes_below leaves out its root.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(outside), 0644u) << "a link's target was changed";
}

TEST(PrivateFiles, AnExclusiveWriteReplacesAPlantedLinkInsteadOfFollowingIt) {
  testing::TempDir tmp("vx-plant");
  const fs::path target = tmp.path() / "victim.txt";
  write_loose(target, "original");
  const fs::path planted = tmp.path() / "board.listen.tmp";
  fs::create_symlink(target, planted);

  // The link already occupies the name, so an exclusive write has to put a new file there; writing
  // through the link would change victim.txt.
  write_private_file(planted, "{\"port\":1}", /*exclusive=*/true);

  EXPECT_EQ(testing::read_file(target), "original");
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(testing::read_file(planted), "{\"port\":1}");
  EXPECT_EQ(mode_of(planted), 0600u);

  // Without the exclusive form a link is refused, never followed.
  fs::remove(planted);
  // The first write left a regular file at this path, so the link is planted again for the second
  // form.
  fs::create_symlink(target, planted);
  EXPECT_THROW(write_private_file(planted, "x"), fs::filesystem_error);
  // The exception alone would not show that nothing was written before it was thrown.
  EXPECT_EQ(testing::read_file(target), "original");
}

}  // namespace
}  // namespace vexmoor::platform
