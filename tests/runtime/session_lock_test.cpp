/*
 * Checks the marker file that flags a session as invalid, and that the workstation lock probe
 * answers no here. The marker tests share one path: ask for the file's place, write it, see it
 * pending, clear it. Most work in a folder from temp_dir and remove it at the end, while one
 * passes no folder and so touches the configured data directory.
 */
#include "vexmoor/runtime/session_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vexmoor/base/config.hpp"
#include "vexmoor/platform/session_lock.hpp"
#include "support/temp_dir.hpp"

namespace vexmoor {
namespace {

namespace fs = std::filesystem;

fs::path temp_dir() {
  return vexmoor::testing::make_temp_dir("vx-lock");
}

// Binary mode keeps every byte, so comparing with "1" also rules out a trailing newline.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SessionLock, OffWindowsTheWorkstationIsNeverLocked) {
  EXPECT_FALSE(workstation_is_locked());
  EXPECT_FALSE(platform::probe_workstation_locked());
}

TEST(SessionLock, MarkerLifecycle) {
  fs::path dir = temp_dir();
  fs::path nested = dir / "a" / "b";  // missing folders are created
  EXPECT_EQ(invalidate_path(nested), nested / "session.invalidate");
  EXPECT_FALSE(session_invalidate_pending(nested));
  EXPECT_TRUE(clear_session_invalidate(nested));  // nothing to delete is fine

  fs::path written = write_session_invalidate(nested);
  EXPECT_EQ(written, nested / "session.invalidate");
  EXPECT_EQ(read_all(written), "1");
  EXPECT_TRUE(session_invalidate_pending(nested));

  // Writing again keeps exactly "1".
  write_session_invalidate(nested);
  EXPECT_EQ(read_all(written), "1");

  EXPECT_TRUE(clear_session_invalidate(nested));
  EXPECT_FALSE(session_invalidate_pending(nested));
  EXPECT_FALSE(fs::exists(written));
  fs::remove_all(dir);
}

TEST(SessionLock, DefaultsToTheConfiguredDataDirectory) {
  fs::path data = config::current().DATA_DIR;
  EXPECT_EQ(invalidate_path(), data / "session.invalidate");
  // This directory outlives the test, so a marker from an earlier run may be there. The result is
  // ignored because this only sets the starting state.
  clear_session_invalidate();
  EXPECT_FALSE(session_invalidate_pending());
  EXPECT_EQ(write_session_invalidate(), data / "session.invalidate");
  EXPECT_TRUE(session_invalidate_pending());
  EXPECT_TRUE(clear_session_invalidate());
  EXPECT_FALSE(session_invalidate_pending());
}

TEST(SessionLock, UndeletableMarkerIsReportedNotThrown) {
  if (::geteuid() == 0) {
    // Root ignores directory permissions; use a folder in place of the file.
    fs::path dir = temp_dir();
    // The child makes the folder non-empty, and a plain remove refuses that. It can't be opened as
    // a file either, so the write throws.
    fs::create_directories(dir / "session.invalidate" / "child");
    EXPECT_TRUE(session_invalidate_pending(dir));
    EXPECT_FALSE(clear_session_invalidate(dir));
    EXPECT_THROW(write_session_invalidate(dir), fs::filesystem_error);
    fs::remove_all(dir);
    return;
  }
  fs::path dir = temp_dir();
  write_session_invalidate(dir);
  ::chmod(dir.c_str(), 0500);
  // Deleting a file needs write permission on its folder, which mode 0500 takes away.
  EXPECT_FALSE(clear_session_invalidate(dir));
  EXPECT_TRUE(session_invalidate_pending(dir));
  ::chmod(dir.c_str(), 0700);
  // The owner's write permission has to be back before this, or the marker inside could not be
  // deleted.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexmoor
