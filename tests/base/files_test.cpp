/*
 * Checks reading a whole file into a string, with the reason for a failure given through an error
 * code, and the Fd owner that closes a descriptor exactly once. Real files and descriptors are
 * used, and the kernel is asked whether a descriptor is still open.
 */
#include "vexmoor/base/files.hpp"
#include "vexmoor/base/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "support/temp_dir.hpp"

namespace vexmoor {
namespace {

namespace fs = std::filesystem;

// The call fails with EBADF just when the number is not an open descriptor; any other result
// counts as open.
bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(ReadFile, WholeFileByteForByte) {
  testing::TempDir dir("vx-files");
  // The explicit length is needed because the text contains a zero byte, where a plain literal
  // would end.
  std::string bytes("a\0b\r\n\xff", 6);
  bytes += std::string(200000, 'z');  // beyond any one buffer
  {
    std::ofstream out(dir.path() / "f.bin", std::ios::binary);
    out << bytes;
  }
  // Starts as an error, so the later check proves that success clears it.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  auto got = read_file(dir.path() / "f.bin", &ec);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes);
  EXPECT_FALSE(ec);
  { std::ofstream(dir.path() / "empty"); }
  // An empty file gives an empty string, not an empty optional, which is kept for failures.
  EXPECT_EQ(read_file(dir.path() / "empty"), std::string());
}

TEST(ReadFile, FailuresSayWhy) {
  testing::TempDir dir("vx-files");
  std::error_code ec;
  EXPECT_FALSE(read_file(dir.path() / "missing", &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(read_file(dir.path(), &ec));  // a folder is no file
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_FALSE(read_file(dir.path() / "missing"));  // without an error out
  if (::geteuid() != 0) {  // root reads anything
    const fs::path locked = dir.path() / "locked";
    { std::ofstream(locked) << "secret"; }
    fs::permissions(locked, fs::perms::none);
    EXPECT_FALSE(read_file(locked, &ec));
    EXPECT_EQ(ec, std::errc::permission_denied);
  }
}

TEST(Fd, ClosesOnceWhenItsOwnerGoes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    EXPECT_TRUE(a.valid());
    Fd b(std::move(a));  // moves hand the descriptor over, never close it
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_TRUE(is_open_fd(raw));
  }
  // Checked before the next open, which could hand out the same number again.
  EXPECT_FALSE(is_open_fd(raw));

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    Fd d(kept);
    // After the release, d closes nothing when it goes, so e can take the descriptor over as its
    // sole owner.
    EXPECT_EQ(d.release(), kept);  // given up: not closed
    Fd e(other);
    e.reset(kept);  // the old one is closed, the new one held
    EXPECT_FALSE(is_open_fd(other));
    EXPECT_TRUE(is_open_fd(kept));
  }
  EXPECT_FALSE(is_open_fd(kept));
}

}  // namespace
}  // namespace vexmoor
