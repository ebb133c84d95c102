// Process stat texts read through descriptors kept between rounds: the text
// is fresh on every read, a descriptor goes with its process or when its id
// is not asked for, and no more are held than the bound.
#include "vexmoor/platform/kernel_stats.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vexmoor/platform/procfs.hpp"

namespace vexmoor::platform {
namespace {

// A child that waits for a signal; killed and reaped at the end unless
// reap() came first.
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Sleeper() { reap(); }
  void reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

int open_fds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the listing's own
}

char state_of(KernelStats& k, std::int64_t pid, std::vector<char>& buf) {
  auto ps = procfs::parse_pid_stat(k.process_stat(pid, buf));
  return ps ? ps->state : '\0';
}

// Waits until the kernel shows `want` for `pid` through a fresh open.
void wait_state(std::int64_t pid, char want) {
  KernelStats fresh(0);
  std::vector<char> buf;
  for (int i = 0; i < 200 && state_of(fresh, pid, buf) != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(KernelStatsProcess, AKeptDescriptorReadsTheCurrentText) {
  Sleeper child;
  KernelStats k;
  std::vector<std::int64_t> ids;
  std::vector<char> buf;
  const int fds_before = open_fds();

  k.process_ids(ids);
  ASSERT_TRUE(std::binary_search(ids.begin(), ids.end(), child.pid()));
  wait_state(child.pid(), 'S');
  EXPECT_EQ(state_of(k, child.pid(), buf), 'S');
  EXPECT_EQ(k.kept_descriptors(), 1u);
  EXPECT_EQ(open_fds(), fds_before + 1);

  ::kill(child.pid(), SIGSTOP);
  wait_state(child.pid(), 'T');
  k.process_ids(ids);
  EXPECT_EQ(state_of(k, child.pid(), buf), 'T');
  // The same descriptor served it: none was added.
  EXPECT_EQ(k.kept_descriptors(), 1u);
  EXPECT_EQ(open_fds(), fds_before + 1);
  ::kill(child.pid(), SIGCONT);
}

TEST(KernelStatsProcess, ADescriptorGoesWithItsProcessOrWhenNotAskedFor) {
  Sleeper a, b;
  KernelStats k;
  std::vector<std::int64_t> ids;
  std::vector<char> buf;
  const int fds_before = open_fds();
  const std::int64_t lo = std::min(a.pid(), b.pid()), hi = std::max(a.pid(), b.pid());

  k.process_ids(ids);
  ASSERT_FALSE(k.process_stat(lo, buf).empty());
  ASSERT_FALSE(k.process_stat(hi, buf).empty());
  EXPECT_EQ(open_fds(), fds_before + 2);

  // The lower id is not asked for this round: its descriptor is closed as
  // the round passes it.
  k.process_ids(ids);
  ASSERT_FALSE(k.process_stat(hi, buf).empty());
  EXPECT_EQ(k.kept_descriptors(), 1u);
  EXPECT_EQ(open_fds(), fds_before + 1);

  // The process ends: its text is refused and nothing stays open for it.
  (a.pid() == hi ? a : b).reap();
  k.process_ids(ids);
  EXPECT_TRUE(k.process_stat(hi, buf).empty());
  EXPECT_EQ(k.kept_descriptors(), 0u);
  EXPECT_EQ(open_fds(), fds_before);

  // A round that asks for nothing leaves nothing open after the next start.
  ASSERT_FALSE(k.process_stat(lo, buf).empty());
  k.process_ids(ids);
  k.process_ids(ids);
  EXPECT_EQ(k.kept_descriptors(), 0u);
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(KernelStatsProcess, NoMoreDescriptorsThanTheBound) {
  struct Case {
    std::size_t bound;
    bool descending;
  };
  for (const Case c : {Case{0, false}, Case{3, false}, Case{3, true}, Case{100000, false}}) {
    SCOPED_TRACE(c.bound);
    Sleeper extra[4];
    const int fds_before = open_fds();
    {
      KernelStats k(c.bound);
      std::vector<std::int64_t> ids;
      std::vector<char> buf;
      for (int round = 0; round < 3; ++round) {
        k.process_ids(ids);
        if (c.descending) std::reverse(ids.begin(), ids.end());
        std::size_t read = 0;
        for (auto pid : ids) {
          auto text = k.process_stat(pid, buf);
          if (text.empty()) continue;
          ++read;
          // Each text is its own process's.
          auto ps = procfs::parse_pid_stat(text);
          ASSERT_TRUE(ps);
          EXPECT_EQ(std::to_string(pid), std::string(text.substr(0, text.find(' '))));
        }
        EXPECT_GE(read, 4u);
        // Out of order only the first id can be kept.
        const std::size_t cap = c.descending ? std::min<std::size_t>(c.bound, 1) : c.bound;
        EXPECT_EQ(k.kept_descriptors(), std::min(cap, read));
        EXPECT_LE(open_fds(), fds_before + static_cast<int>(std::min(cap, read)) + 1);
      }
    }
    EXPECT_EQ(open_fds(), fds_before);
  }
}

}  // namespace
}  // namespace vexmoor::platform
