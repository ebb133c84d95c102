/*
 * Feeds fixed texts in the layout of the kernel's /proc files to the parsers and checks the
 * numbers that come out. The parsers take text, not paths, so nothing here depends on the machine
 * the tests run on. Those for a process's stat line, the CPU line, memory and load averages give
 * an empty result for text they cannot use, while the disk totals pass over a bad line and add up
 * the rest.
 */
#include "vexmoor/collector/procfs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace vexmoor::collector::procfs {
namespace {

using namespace std::string_literals;

// The name contains the characters that delimit it, so it has to run from the first "(" to the
// last ")". Counting the state as field 3, utime is field 14, stime 15, the start time 22 and the
// resident pages 24.
const char* kStat =
    "1234 (my (odd) name) R 1 1234 1234 0 -1 4194304 100 0 0 0 250 50 0 0 20 0 1 0 9876 "
    "12345678 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(PidStat, ParsesCommWithBlanksAndParentheses) {
  auto st = parse_pid_stat(kStat);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "my (odd) name");
  EXPECT_EQ(st->state, 'R');
  EXPECT_EQ(st->utime, 250u);
  EXPECT_EQ(st->stime, 50u);
  EXPECT_EQ(st->starttime, 9876u);
  EXPECT_EQ(st->rss_pages, 2048);
}

TEST(PidStat, MalformedTextReadsAsNothing) {
  // The last case needs the `s` literal and a counted string so that the NULs really are part of
  // the text.
  const std::string cases[] = {
      "",
      "1234",
      "1234 (x",
      "1234 x) R 1 2",
      "1234 (x) R 1 1234 1234 0 -1 4194304 100 0 0 0 250",  // cut before stime
      "1234 (x) RR 1 1234 1234 0 -1 4194304 100 0 0 0 250 50 0 0 20 0 1 0 9876 1 2",
      "1234 (x) R 1 1234 1234 0 -1 4194304 100 0 0 0 abc 50 0 0 20 0 1 0 9876 1 2",
      ")(",
      "1 (a) R"s + std::string(10, '\0'),
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_pid_stat(c)) << c;
}

TEST(PidStat, StatusWords) {
  const std::pair<char, const char*> cases[] = {
      {'R', "running"}, {'S', "sleeping"}, {'D', "disk-sleep"}, {'T', "stopped"},
      {'t', "tracing-stop"}, {'Z', "zombie"}, {'X', "dead"}, {'I', "idle"},
      {'W', "waking"}, {'K', "wake-kill"}, {'P', "parked"}, {'?', ""}};
  for (auto [c, w] : cases) EXPECT_EQ(status_word(c), w) << c;
}

// The 800 idle and 50 I/O-wait ticks are not busy time: 1006 - 850 = 156. Four numbers are enough
// and two are not, and "cpu0" must not pass for the aggregate line, which need not come first.
TEST(ProcStat, AggregateCpuLine) {
  auto t = parse_proc_stat_cpu(
      "cpu  100 20 30 800 50 1 2 3 40 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 5 5 5\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 100u + 20 + 30 + 800 + 50 + 1 + 2 + 3);  // guest is inside user
  EXPECT_EQ(t->busy, t->total - 850);
  EXPECT_FALSE(parse_proc_stat_cpu("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_proc_stat_cpu("cpu  1 2\n"));
  EXPECT_FALSE(parse_proc_stat_cpu(""));
  EXPECT_TRUE(parse_proc_stat_cpu("intr 1\ncpu  1 2 3 4\n"));
}

TEST(ProcStat, BusyPercent) {
  // Busy comes before total: 50 busy ticks out of 100 passed are 50 %. Equal readings have a total
  // difference of 0 and must give 0, not a division by it.
  CpuTimes a{100, 1000}, b{150, 1100};
  EXPECT_DOUBLE_EQ(cpu_busy_percent(a, b), 50.0);
  EXPECT_EQ(cpu_busy_percent(a, a), 0.0);
  EXPECT_EQ(cpu_busy_percent(b, a), 0.0);  // went backwards
}

// A kB here is 1024 bytes. Without MemAvailable the estimate is free + buffers + cached +
// reclaimable, 100 + 10 + 200 + 5 = 315 kB. Capping at the total keeps total minus available from
// going negative.
TEST(MemInfo, AvailableOrItsOldEstimate) {
  auto m = parse_meminfo("MemTotal:  1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 1024000);
  EXPECT_EQ(m->available, 614400);
  auto old = parse_meminfo(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 200 kB\nSReclaimable: 5 kB\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->available, 315 * 1024);
  EXPECT_FALSE(parse_meminfo("MemFree: 100 kB\n"));
  EXPECT_FALSE(parse_meminfo("MemTotal: x kB\n"));
  auto clipped = parse_meminfo("MemTotal: 10 kB\nMemAvailable: 99 kB\n");
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->available, clipped->total);
}

TEST(LoadAvg, ThreeAveragesOrNone) {
  struct Case {
    const char* text;
    std::optional<std::array<double, 3>> want;
  };
  const Case cases[] = {
      {"0.52 1.07 2.50 3/812 99123\n", std::array<double, 3>{0.52, 1.07, 2.50}},
      {"  12.00 8.5 0.00 1/1 1", std::array<double, 3>{12.0, 8.5, 0.0}},
      {"0.52 1.07", std::nullopt},
      {"", std::nullopt},
      {"x 1 2", std::nullopt},
      {"-1 2 3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_loadavg(c.text), c.want);
  }
}

// A partition repeats I/O already counted for its disk, so adding nvme0n1p1 would double it. After
// the name, the third and seventh numbers are 512-byte sectors read and written, and the tenth is
// busy milliseconds: 300 + 50 = 350.
TEST(DiskStats, SumsOnlyWholeDisks) {
  const char* text =
      "   7       0 loop0 5 0 80 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n"
      " 259       0 nvme0n1 10 0 100 5 20 0 200 6 0 300 11\n"
      " 259       1 nvme0n1p1 10 0 100 5 20 0 200 6 0 300 11\n"
      "   8       0 sda 1 0 2 0 1 0 4 0 0 50 0\n"
      " 253       0 dm-0 9 9 9 9 9 9 9 9 9 9 9\n"
      "garbage line\n"
      "   8      16 sdb 1 0 2\n";
  auto t = parse_diskstats(text, [](std::string_view n) { return n == "nvme0n1" || n == "sda" || n == "sdb"; });
  EXPECT_EQ(t.disks, 2);  // sdb's line is cut short
  EXPECT_EQ(t.read_bytes, (100u + 2u) * 512);
  EXPECT_EQ(t.write_bytes, (200u + 4u) * 512);
  EXPECT_EQ(t.busy_ms, 350u);
}

// A trailing digit marks a partition of sda, but nvme0n1 and mmcblk0 end in one as whole disks;
// there it takes a "p" and a number. The input order is kept.
TEST(DiskStats, WholeDisksByName) {
  std::vector<std::string_view> names = {"loop0", "ram1", "zram0", "dm-0", "md0",  "sr0",
                                         "sda",   "sda1", "sda2",  "nvme0n1", "nvme0n1p3",
                                         "mmcblk0", "mmcblk0p1", "vda", "sdb"};
  EXPECT_EQ(whole_disks_by_name(names),
            (std::vector<std::string_view>{"sda", "nvme0n1", "mmcblk0", "vda", "sdb"}));
}

TEST(Cmdline, Basename) {
  EXPECT_EQ(cmdline_basename("/usr/lib/firefox/firefox-bin\0-contentproc\0"s), "firefox-bin");
  EXPECT_EQ(cmdline_basename("python3"), "python3");
  EXPECT_EQ(cmdline_basename(""), "");
}

}  // namespace
}  // namespace vexmoor::collector::procfs
