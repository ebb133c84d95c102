/*
 * Drives a ProcessTable by hand with made-up process readings and checks the list of busiest
 * processes it returns. A tick is one begin, an observe for each listed process and one top, in
 * that order. The table keeps its state between ticks, so the first tick of a test sets the
 * baseline that later CPU shares are measured from. The tests then cover what ends that state, how
 * the list is sorted and cut, and how often names, owners and command lines are looked up.
 */
#include "vexmoor/collector/process_table.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vexmoor::collector {
namespace {

using procfs::PidStat;

// The whole CPU time goes into utime, so `ticks` is the process's total. A different `start` under
// the same pid stands for a new process.
PidStat stat(std::string_view comm, std::uint64_t ticks, std::uint64_t start = 1,
             std::int64_t rss_pages = 1, char state = 'S') {
  PidStat s;
  s.comm = comm;
  s.state = state;
  s.utime = ticks;
  s.stime = 0;
  s.starttime = start;
  s.rss_pages = rss_pages;
  return s;
}

// One scan of the system. A nullopt entry is a process that was listed but could not be read,
// which is not the same as one left out of the scan.
struct Tick {
  std::vector<std::pair<std::int64_t, std::optional<PidStat>>> procs;
};

// Runs one tick at time `t` (seconds) and returns the top list.
std::vector<ProcessSnap> tick(ProcessTable& table, double t, const Tick& k,
                              std::vector<std::int64_t> hung = {},
                              ProcessTable::CmdlineReader cmd = {}) {
  table.begin(t);
  // An unreadable process is still observed, as a null pointer; leaving it out would count as its
  // having vanished.
  for (const auto& [pid, st] : k.procs) table.observe(pid, st ? &*st : nullptr);
  return table.top(12, hung, cmd);
}

// The pointer leads into `v`, so the list must outlive it; null means the pid did not make the
// list.
const ProcessSnap* find(const std::vector<ProcessSnap>& v, std::int64_t pid) {
  for (const auto& p : v)
    if (p.pid == pid) return &p;
  return nullptr;
}

TEST(ProcessTable, CpuShareOfOneProcessorSinceThePreviousReading) {
  // 100 ticks a second and pages of 4096 bytes: over 2 s, 200 ticks are 2 s of CPU or 100 %, and
  // 500 ticks are 5 s or 250 %.
  ProcessTable table(100, 4096);
  auto first = tick(table, 10.0, {{{1, stat("a", 0)}, {2, stat("b", 50)}}});
  for (const auto& p : first) EXPECT_EQ(p.cpu, 0.0);  // first reading is 0
  // Two seconds later: a used 2 s of one CPU, b 5 s (several cores), not divided.
  auto second = tick(table, 12.0, {{{1, stat("a", 200)}, {2, stat("b", 550)}}});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].pid, 2);
  EXPECT_DOUBLE_EQ(second[0].cpu, 250.0);
  EXPECT_DOUBLE_EQ(second[1].cpu, 100.0);
  EXPECT_EQ(second[1].rss, 4096);
  EXPECT_EQ(second[1].status, "sleeping");
}

TEST(ProcessTable, ReusedIdStartsOverAndVanishedIdsAreDropped) {
  ProcessTable table(100, 4096);
  // If the start time were ignored, pid 5 going from 100 to 500 ticks in one second would read as
  // 400 %.
  tick(table, 1.0, {{{5, stat("old", 100, 1)}, {6, stat("c", 0)}}});
  // Same id, new start time: a new process, first reading 0.
  auto t2 = tick(table, 2.0, {{{5, stat("new", 500, 99)}, {6, stat("c", 10)}}});
  EXPECT_EQ(find(t2, 5)->cpu, 0.0);
  EXPECT_EQ(find(t2, 5)->name, "new");
  EXPECT_DOUBLE_EQ(find(t2, 6)->cpu, 10.0);
  // 6 is not enumerated this tick: its state is dropped ...
  tick(table, 3.0, {{{5, stat("new", 600, 99)}}});
  EXPECT_EQ(table.tracked(), 1u);
  // ... so when it is listed again its first reading is 0.
  auto t4 = tick(table, 4.0, {{{5, stat("new", 700, 99)}, {6, stat("c", 90)}}});
  EXPECT_EQ(find(t4, 6)->cpu, 0.0);
  EXPECT_DOUBLE_EQ(find(t4, 5)->cpu, 100.0);
}

TEST(ProcessTable, ZombiesAndUnreadableAreSkippedButKept) {
  ProcessTable table(100, 4096);
  // Pid 3 is last read well here, at 0 ticks. Its 50 ticks at 3 s are then 0.5 s of CPU over 2 s,
  // 25 %; measured from the failed reading it would be 50 %.
  tick(table, 1.0, {{{1, stat("a", 0)}, {2, stat("z", 0)}, {3, stat("u", 0)}}});
  auto t2 = tick(table, 2.0,
                 {{{1, stat("a", 10)}, {2, stat("z", 0, 1, 1, 'Z')}, {3, std::nullopt}}});
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t2[0].pid, 1);
  EXPECT_EQ(table.tracked(), 3u);
  // Readable again: measured since its last good reading.
  auto t3 = tick(table, 3.0, {{{1, stat("a", 10)}, {3, stat("u", 50)}}});
  EXPECT_DOUBLE_EQ(find(t3, 3)->cpu, 25.0);
}

TEST(ProcessTable, OrderTopTwelveAndHung) {
  // With a page size of 1 the rss equals the page count, so i % 3 is the second sort key as it
  // stands.
  ProcessTable table(100, 1);
  Tick k;
  for (int i = 1; i <= 20; ++i) k.procs.push_back({i, stat("p", 0, 1, i % 3)});
  tick(table, 1.0, k);
  Tick k2;
  for (int i = 1; i <= 20; ++i) k2.procs.push_back({i, stat("p", i >= 15 ? 100 : 0, 1, i % 3)});
  // Pid 99 is hung but was never observed, and adds no row. After the six busy processes, those
  // with rss 2 take five places, which leaves one for pid 1, the first with rss 1.
  auto top = tick(table, 2.0, k2, {16, 99});
  ASSERT_EQ(top.size(), 12u);
  // 15..20 at 100 %: by rss (i % 3) descending, then id order.
  std::vector<std::int64_t> ids;
  for (const auto& p : top) ids.push_back(p.pid);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{17, 20, 16, 19, 15, 18, 2, 5, 8, 11, 14, 1}));
  EXPECT_TRUE(find(top, 16)->hung);
  EXPECT_FALSE(find(top, 17)->hung);
}

TEST(ProcessTable, CutNamesCompletedFromTheCommandLineOnce) {
  ProcessTable table(100, 4096);
  std::map<std::int64_t, int> reads;
  auto cmd = [&](std::int64_t pid) -> std::string_view {
    ++reads[pid];
    // The explicit length keeps the NULs between arguments in the view; built from the pointer
    // alone it would end at the first one.
    if (pid == 1) return std::string_view("/opt/app/gnome-shell-calendar-server\0--x\0", 41);
    if (pid == 2) return "/usr/bin/other-program";
    return "";
  };
  // Linux cuts comm to 15 bytes. The first two names are exactly that long, so they may be cut and
  // are looked up; "short" cannot be.
  Tick k{{{1, stat("gnome-shell-cal", 0)}, {2, stat("abcdefghijklmno", 0)}, {3, stat("", 0)},
          {4, stat("short", 0)}}};
  auto a = tick(table, 1.0, k, {}, cmd);
  EXPECT_EQ(find(a, 1)->name, "gnome-shell-calendar-server");
  EXPECT_EQ(find(a, 2)->name, "abcdefghijklmno");  // not a prefix: kept as is
  EXPECT_EQ(find(a, 3)->name, "?");
  EXPECT_EQ(find(a, 4)->name, "short");
  tick(table, 2.0, k, {}, cmd);
  EXPECT_EQ(reads[1], 1);
  EXPECT_EQ(reads[2], 1);
  EXPECT_EQ(reads.count(4), 0u);
}

TEST(ProcessTable, UserAndCommandLineAskedOncePerProcessLife) {
  ProcessTable table(100, 4096);
  std::map<std::int64_t, int> asked;
  auto owner = [&](std::int64_t pid) {
    ++asked[pid];
    // The call count is part of the command text, so the text shows which call it came from.
    return platform::ProcessOwner{"user" + std::to_string(pid),
                                  "prog --run " + std::to_string(asked[pid])};
  };
  auto run = [&](double t, const Tick& k) {
    table.begin(t);
    for (const auto& [pid, st] : k.procs) table.observe(pid, st ? &*st : nullptr);
    return table.top(1, {}, {}, owner);
  };
  // Only the busiest is listed: only it is asked about.
  Tick first{{{7, stat("busy", 0)}, {8, stat("calm", 0)}}};
  // CPU and rss are equal here, so the lower pid takes the single place and pid 7 is asked about
  // in this tick already.
  run(1.0, first);
  Tick busy{{{7, stat("busy", 100)}, {8, stat("calm", 0)}}};
  auto a = run(2.0, busy);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].pid, 7);
  EXPECT_EQ(a[0].user, "user7");
  EXPECT_EQ(a[0].command, "prog --run 1");
  Tick busier{{{7, stat("busy", 200)}, {8, stat("calm", 0)}}};
  EXPECT_EQ(run(3.0, busier)[0].command, "prog --run 1");
  EXPECT_EQ(asked[7], 1);
  EXPECT_EQ(asked.count(8), 0u);
  // A new process under the same id is asked afresh.
  Tick reused{{{7, stat("busy", 5, /*start=*/9)}, {8, stat("calm", 0)}}};
  EXPECT_EQ(run(4.0, reused)[0].command, "prog --run 2");
  EXPECT_EQ(asked[7], 2);
}

}  // namespace
}  // namespace vexmoor::collector
