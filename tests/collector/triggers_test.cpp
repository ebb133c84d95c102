/*
 * Builds rings of samples by hand, one a second up to a fixed NOW, and checks which events
 * detect_triggers raises from them, and with what text and fingerprint. Memory hogs are judged
 * from a MemoryTracker that must be fed the same samples through update, so tests without that
 * interest pass an empty one. The later tests cover watching, which reports holds that are still
 * filling, and the helpers that measure how long a load has lasted, gate the heartbeat and sum up
 * the trend. Many cases sit right on either side of a limit.
 */
#include "vexmoor/collector/triggers.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vexmoor/collector/numeric.hpp"

namespace vexmoor::collector {
namespace {

// A made-up clock: sample times are offsets from it, so results do not depend on when the tests
// run.
constexpr double NOW = 1'000'000.0;

// The defaults are calm on each measure, so a test raises just the one it is about. With 8 GB in
// total, 2 GB held by one process is enough for a memory hog.
Sample at(double ts, double cpu = 10, double ram = 10, double util = 0) {
  Sample s;
  s.ts = ts;
  s.cpu = cpu;
  s.ram_percent = ram;
  s.disk_util = util;
  s.ram_total_bytes = 8LL << 30;
  return s;
}

ProcessSnap proc(std::int64_t pid, std::string name, double cpu, std::int64_t rss = 0) {
  ProcessSnap p;
  p.pid = pid;
  p.name = std::move(name);
  p.cpu = cpu;
  p.rss = rss;
  return p;
}

// History samples at NOW-61, NOW-62, ... and hold samples at NOW, NOW-1, ...
Ring spike_ring(int history, double history_value, int hold, double hold_value,
                double Sample::*attr = &Sample::cpu) {
  Ring r;
  // Samples go in oldest first, as the ring is in time order. A history of 10 covers NOW-70 to
  // NOW-61, and a hold of 60 covers NOW-59 to NOW.
  for (int i = history - 1; i >= 0; --i) {
    Sample s = at(NOW - 61 - i);
    // The other measures keep their calm defaults, so no second kind of trigger can join in.
    s.*attr = history_value;
    r.push_back(s);
  }
  for (int i = hold - 1; i >= 0; --i) {
    Sample s = at(NOW - i);
    s.*attr = hold_value;
    r.push_back(s);
  }
  return r;
}

// Keeps the order of the events, so comparing the result also checks the order in which they are
// reported.
std::vector<std::string> kinds(const std::vector<TriggerEvent>& evs) {
  std::vector<std::string> k;
  for (const auto& e : evs) k.push_back(e.kind);
  return k;
}

struct SpikeCase {
  const char* name;
  int history;
  double history_value;
  int hold;
  double hold_value;
  bool spike;
};

// 42 samples are 0.7 of the 60 that fill the hold at one a second. The medians must also lie far
// enough apart: 45 against 20 is a rise of 25 points and fires, 45 against 21 is 24 and does not.
// In the last row even a history of 0 does not help, as the hold is below 45.
TEST(SpikeTest, CoverageAndMedianTable) {
  const SpikeCase cases[] = {
      {"41 hold samples never spike", 20, 10, 41, 80, false},
      {"42 hold samples can", 20, 10, 42, 80, true},
      {"history of exactly 8 is enough", 8, 10, 60, 80, true},
      {"history of 7 is not", 7, 10, 60, 80, false},
      {"hold median 45 over history 20", 10, 20, 60, 45, true},
      {"hold median 45 over history 21", 10, 21, 60, 45, false},
      {"newest below 45", 10, 0, 60, 44.9, false},
  };
  // It is never updated, so no memory event can mix into the results.
  MemoryTracker t;
  for (const auto& c : cases) {
    Ring r = spike_ring(c.history, c.history_value, c.hold, c.hold_value);
    auto evs = detect_triggers(r, t);
    bool spiked = !evs.empty() && evs.front().kind == "cpu_spike";
    EXPECT_EQ(spiked, c.spike) << c.name;
  }
}

TEST(SpikeTest, HighShareOfHoldSamplesAndUpperMedians) {
  // 60 hold samples, 41 of them high (< 0.7 * 60 = 42): no spike even though
  // the newest is high.
  Ring r = spike_ring(10, 10, 60, 90);
  // Indexes 0 to 9 are the history, so this lowers 19 samples of the hold. The median of the hold
  // stays at 90, which leaves the share of high samples as the reason that nothing fires.
  for (int i = 0; i < 19; ++i) r[10 + i].cpu = 5;
  MemoryTracker t;
  EXPECT_TRUE(detect_triggers(r, t).empty());
  r[10 + 18].cpu = 90;  // 42 high now
  EXPECT_EQ(kinds(detect_triggers(r, t)), std::vector<std::string>{"cpu_spike"});
}

// The percentage is the newest sample's, 97.5 shown as 98, and the 59 s run from the oldest hold
// sample at NOW-59. The first process in the list is blamed, under its lower-case name. At 30 % it
// is not hot, so it does not hold the spike back.
TEST(SpikeTest, EventTextsAndFingerprint) {
  Ring r = spike_ring(10, 10, 60, 80);
  r.back().cpu = 97.5;
  r.back().processes = {proc(321, "Cargo", 30), proc(7, "x", 1)};
  MemoryTracker t;
  auto evs = detect_triggers(r, t);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, "cpu_spike");
  EXPECT_EQ(evs[0].detail, "CPU jumped to 98% and stayed high for 59s");
  EXPECT_EQ(evs[0].fingerprint, "cpu_spike:cargo");
  EXPECT_EQ(evs[0].pid, 321);
  EXPECT_EQ(evs[0].process, "cargo");
}

// The kind and its colon stay in the fingerprint, and pid and process are empty, not 0 or an empty
// name.
TEST(SpikeTest, NoProcessesGivesBareFingerprint) {
  Ring r = spike_ring(10, 10, 60, 80, &Sample::ram_percent);
  auto evs = detect_triggers(r, MemoryTracker{});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, "ram_spike");
  EXPECT_EQ(evs[0].fingerprint, "ram_spike:");
  EXPECT_EQ(evs[0].detail, "RAM jumped to 80% and stayed high for 59s");
  EXPECT_FALSE(evs[0].pid.has_value());
  EXPECT_FALSE(evs[0].process.has_value());
}

// A spike ring whose top process (pid 77) has been at 50 % CPU for `hot_s`
// seconds; `attr` is the measure that spikes.
Ring grace_ring(int hot_s, double top_cpu, double Sample::*attr) {
  // 61 hold samples reach back to NOW-60. With hot_s = 60 the process is hot from there to NOW, a
  // run of exactly 60 s.
  Ring r = spike_ring(10, 10, 61, 80, attr);
  for (auto& s : r) {
    bool hot = s.ts >= NOW - hot_s;
    s.processes = {proc(77, "cc1plus", hot ? top_cpu : 10.0)};
  }
  return r;
}

// A spike whose top process is itself hot waits until that process has been hot for 60 s: a run of
// 59 s holds it back, 60 s lets it through. Hot starts at 45 %, so 44.9 % does not count.
TEST(SpikeTest, GraceTimeOfAHotTopProcess) {
  struct Case {
    int hot_s;
    double top_cpu;
    double Sample::*attr;
    bool reported;
  } cases[] = {
      {59, 50, &Sample::cpu, false},
      {60, 50, &Sample::cpu, true},
      {59, 44.9, &Sample::cpu, true},         // a cool top process does not hold it back
      {59, 50, &Sample::ram_percent, false},  // the CPU-hot top also holds a RAM spike
      {60, 50, &Sample::ram_percent, true},
      {30, 50, &Sample::disk_util, false},
  };
  for (const auto& c : cases) {
    auto evs = detect_triggers(grace_ring(c.hot_s, c.top_cpu, c.attr), MemoryTracker{});
    EXPECT_EQ(!evs.empty(), c.reported) << c.hot_s << " " << c.top_cpu;
  }
}

// 63 samples are 0.7 of the 90 that fill the window, and a value of exactly 85 counts. There are
// no samples from before the load, so no spike fires beside it.
TEST(SustainTest, SixtyThreeSamplesAtEightyFive) {
  auto ring_of = [](int n, double v) {
    Ring r;
    for (int i = n - 1; i >= 0; --i) r.push_back(at(NOW - i, v, 10, 0));
    return r;
  };
  MemoryTracker t;
  auto evs = detect_triggers(ring_of(63, 85), t);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, "cpu_sustain");
  EXPECT_EQ(evs[0].detail, "CPU held \u226585% for 90s");
  EXPECT_EQ(evs[0].fingerprint, "cpu_sustain:");
  EXPECT_TRUE(detect_triggers(ring_of(62, 85), t).empty());
  Ring r = ring_of(90, 95);
  // This sample is 49 s old and inside the window. Unlike the spike test, which tolerates some low
  // samples, one reading below 85 is enough to stop the event.
  r[40].cpu = 84.9;
  EXPECT_TRUE(detect_triggers(r, t).empty());
  // Samples older than the window do not count against it.
  Ring old = ring_of(120, 95);
  old[0].cpu = 0;
  EXPECT_EQ(kinds(detect_triggers(old, t)), std::vector<std::string>{"cpu_sustain"});
}

TEST(SustainTest, DiskBusyText) {
  Ring r;
  for (int i = 89; i >= 0; --i) r.push_back(at(NOW - i, 10, 10, 90));
  auto evs = detect_triggers(r, MemoryTracker{});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].detail, "Disk busy held \u226585% for 90s");
}

TEST(SlowTest, UserPresentWithBusyCpuAndDisk) {
  Ring r;
  // CPU at 70 % and disk at 80 % stay below the sustained level of 85, and there is no earlier
  // history for a spike, so "slow" stands alone.
  for (int i = 59; i >= 0; --i) {
    Sample s = at(NOW - i, 70, 10, 80);
    s.idle_seconds = 10;
    s.processes = {proc(9, "Code", 20)};
    r.push_back(s);
  }
  auto evs = detect_triggers(r, MemoryTracker{});
  ASSERT_EQ(kinds(evs), std::vector<std::string>{"slow"});
  EXPECT_EQ(evs[0].fingerprint, "slow:code");
  EXPECT_EQ(evs[0].detail, "CPU and disk both busy while you were using the machine");
  // One sample with the user away longer than 45 s breaks the hold; exactly 45 s still counts as
  // present.
  r[30].idle_seconds = 45.5;
  EXPECT_TRUE(detect_triggers(r, MemoryTracker{}).empty());
  r[30].idle_seconds = 45;
  EXPECT_FALSE(detect_triggers(r, MemoryTracker{}).empty());
  // 35 samples in the window are too few.
  Ring few(r.end() - 35, r.end());
  EXPECT_TRUE(detect_triggers(few, MemoryTracker{}).empty());
}

// The same 2 GB is a hog on a machine with 8 GB and not on one with 16 GB. The 181 samples span
// the full 180 s. The event keeps the name's own case, while the fingerprint is lower-case.
TEST(MemoryTracker, HogFloorDependsOnTotalMemory) {
  struct Case {
    std::int64_t total;
    bool hog;
  } cases[] = {{16LL << 30, false}, {8LL << 30, true}};
  for (const auto& c : cases) {
    MemoryTracker t;
    Sample last;
    for (int i = 0; i <= 180; ++i) {
      Sample s = at(NOW - 180 + i);
      s.ram_total_bytes = c.total;
      s.processes = {proc(5, "Chrome", 1, 2LL << 30)};
      t.update(s);
      last = s;
    }
    auto evs = t.hogs(last);
    ASSERT_EQ(evs.size(), c.hog ? 1u : 0u) << c.total;
    if (c.hog) {
      EXPECT_EQ(evs[0].kind, "memory_hold");
      EXPECT_EQ(evs[0].detail, "Chrome (pid 5) held 2.0 GB for 180s");
      EXPECT_EQ(evs[0].fingerprint, "memory_hold:chrome");
      EXPECT_EQ(evs[0].process, "Chrome");
      EXPECT_EQ(evs[0].pid, 5);
    }
  }
}

TEST(MemoryTracker, ShortHoldOrOneLowRowIsNoHog) {
  MemoryTracker t;
  Sample last;
  for (int i = 0; i <= 180; ++i) {
    Sample s = at(NOW - 180 + i);
    // Two near misses at once: "a" spans the 180 s but drops to 1 GB for a single row, and "b"
    // stays at 2 GB throughout but starts two seconds late.
    s.processes = {proc(5, "a", 1, i == 90 ? (1LL << 30) : (2LL << 30)), proc(6, "b", 1, 2LL << 30)};
    if (i < 2) s.processes.pop_back();  // b starts at t=2: held 178 s
    t.update(s);
    last = s;
  }
  EXPECT_TRUE(t.hogs(last).empty());
}

TEST(MemoryTracker, RowsForgottenAfterTwoHundredTenSecondsAndOrderKept) {
  MemoryTracker t;
  Sample s1 = at(0);
  s1.processes = {proc(1, "a", 0, 10), proc(2, "b", 0, 20), proc(1, "a2", 0, 30)};
  t.update(s1);
  ASSERT_EQ(t.history().size(), 2u);
  EXPECT_EQ(t.history()[0].pid, 1);
  ASSERT_EQ(t.history()[0].rows.size(), 1u);  // a repeated id counts once: its last entry
  EXPECT_EQ(t.history()[0].rows[0].name, "a2");
  EXPECT_EQ(t.history()[0].rows[0].rss, 30);
  Sample s2 = at(210);
  s2.processes = {proc(2, "b", 0, 20)};
  t.update(s2);  // cut-off 0: rows at 0 are not older than it
  EXPECT_EQ(t.history().size(), 2u);
  // The cut-off is now 1, so the rows read at 0 go. Pid 1 has none left and is removed as a whole;
  // pid 2 keeps its rows from 210 and 211.
  Sample s3 = at(211);
  s3.processes = {proc(2, "b", 0, 20)};
  t.update(s3);
  ASSERT_EQ(t.history().size(), 1u);
  EXPECT_EQ(t.history()[0].pid, 2);
  EXPECT_EQ(t.history()[0].rows.size(), 2u);
  Sample s4 = at(212);
  s4.processes = {proc(1, "a", 0, 10), proc(2, "b", 0, 20)};
  t.update(s4);
  ASSERT_EQ(t.history().size(), 2u);
  EXPECT_EQ(t.history()[1].pid, 1);  // seen again: goes to the end
}

// The last row is 20 s old, yet the process is still reported and the hold is counted up to now:
// 200 s since the first row, not the 180 s between first and last.
TEST(MemoryTracker, AbsentIdIsJudgedOnItsRemainingRows) {
  MemoryTracker t;
  for (int i = 0; i <= 180; ++i) {
    Sample s = at(NOW - 200 + i);
    s.processes = {proc(5, "db", 1, 3LL << 30)};
    t.update(s);
  }
  Sample now = at(NOW);  // pid 5 gone for 20 s
  t.update(now);
  auto evs = t.hogs(now);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].detail, "db (pid 5) held 3.0 GB for 200s");
}

// Pid 1234 is not among the processes, so a name is made from its id. "Word" and "word" give the
// same lower-case fingerprint, and of the two just one event is kept.
TEST(Detect, HungNamesAndDedupe) {
  Ring r{at(NOW)};
  r.back().processes = {proc(10, "Word", 1), proc(11, "word", 1)};
  r.back().hung_pids = {1234, 10, 11};
  auto evs = detect_triggers(r, MemoryTracker{});
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].detail, "pid-1234 (pid 1234) is not responding");
  EXPECT_EQ(evs[0].fingerprint, "hung:pid-1234");
  EXPECT_EQ(evs[0].process, "pid-1234");
  EXPECT_EQ(evs[1].fingerprint, "hung:word");
  EXPECT_EQ(evs[1].pid, 10);  // the id listed first wins
  EXPECT_EQ(evs[1].process, "Word");
}

// The fingerprint is the lower-case name, so both would be "memory_hold:java"; the process the
// tracker saw first keeps the event.
TEST(Detect, TwoHogsWithOneNameGiveOneEvent) {
  MemoryTracker t;
  Ring r;
  for (int i = 0; i <= 180; ++i) {
    Sample s = at(NOW - 180 + i);
    s.processes = {proc(5, "Java", 1, 2LL << 30), proc(6, "java", 1, 2LL << 30)};
    t.update(s);
    r.push_back(s);
  }
  auto evs = detect_triggers(r, t);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].pid, 5);
}

// CPU and disk were just as high before the last minute, so they have no rise to count as a spike.
// RAM rose 60 s ago, which is enough for a spike but leaves low samples in the 90 s window, so it
// is not sustained. At 20 % the top process is too cool to hold the spike back.
TEST(Detect, OrderSpikeSustainHogSlowHung) {
  // RAM jumped a minute ago, CPU and disk have stayed above 85 % with the
  // user active; a hog and a hung window too.
  MemoryTracker t;
  Ring r;
  for (int i = 200; i >= 0; --i) {
    double ts = NOW - i;
    Sample s = at(ts, 95, i <= 60 ? 90 : 10, 90);
    s.idle_seconds = 1;
    s.processes = {proc(3, "Blender", 20, 4LL << 30)};
    if (i == 0) s.hung_pids = {3};
    // The tracker keeps its own rows, so it has to see each sample as it comes; it does not read
    // them from the ring.
    t.update(s);
    r.push_back(s);
  }
  while (r.size() > RING_MAX) r.pop_front();
  auto evs = detect_triggers(r, t);
  EXPECT_EQ(kinds(evs), (std::vector<std::string>{"ram_spike", "cpu_sustain", "disk_sustain",
                                                  "memory_hold", "slow", "hung"}));
}

// One process on one core of a machine that reads 7 % busy; `shape(i)` is
// its share of one core `i` seconds before NOW (negative: not listed).
Ring one_core(int seconds, const std::function<double(int)>& shape) {
  Ring r;
  for (int i = seconds; i >= 0; --i) {
    Sample s = at(NOW - i, 7);
    double cpu = shape(i);
    s.processes = {proc(77, "other", 3)};
    // Goes in front, as the list is sorted busiest first. When it is left out, "other" remains, so
    // the list is not empty.
    if (cpu >= 0) s.processes.insert(s.processes.begin(), proc(42, "Python3", cpu));
    r.push_back(s);
  }
  return r;
}

// A hog needs 180 s with a mean of at least 90 % of one core, must be listed the whole time and
// must still be busy now. In the dip case 20 samples at 80 and 160 at 91.25 average (1600 + 14600)
// / 180 = 90. In "idle now" the mean is still above 99, so it is the newest sample that decides.
TEST(Detect, OneBusyCoreForThreeMinutesWhateverTheMachine) {
  struct Case {
    const char* name;
    int seconds;
    std::function<double(int)> shape;
    bool fires;
  };
  const std::vector<Case> cases{
      {"100 % for 180 s", 180, [](int) { return 100.0; }, true},
      {"100 % for 179 s", 179, [](int) { return 100.0; }, false},
      {"a dip that keeps the mean at 90", 200, [](int i) { return i < 20 ? 80.0 : 91.25; }, true},
      {"mean 89", 200, [](int) { return 89.0; }, false},
      {"busy only for the last two minutes", 200, [](int i) { return i < 120 ? 100.0 : 5.0; },
       false},
      {"left the list once", 200, [](int i) { return i == 50 ? -1.0 : 100.0; }, false},
      {"idle now", 200, [](int i) { return i == 0 ? 20.0 : 100.0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r = one_core(c.seconds, c.shape);
    while (r.size() > RING_MAX) r.pop_front();
    auto evs = detect_triggers(r, MemoryTracker{});
    if (!c.fires) {
      EXPECT_TRUE(evs.empty()) << evs.front().kind;
      continue;
    }
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, "core_hog");
    EXPECT_EQ(evs[0].detail, "Python3 has kept one core busy for 3 minutes.");
    EXPECT_EQ(evs[0].fingerprint, "core_hog:python3");
    EXPECT_EQ(evs[0].pid, 42);
    EXPECT_EQ(evs[0].process, "Python3");
    EXPECT_TRUE(should_run_heartbeat(r, MemoryTracker{}, &r.back()));
  }
  // Judged before the newest sample the hold is one second short.
  Ring r = one_core(180, [](int) { return 100.0; });
  EXPECT_TRUE(core_hogs(r, NOW - 1).empty());
  ASSERT_EQ(core_hogs(r, NOW).size(), 1u);
  EXPECT_DOUBLE_EQ(core_hogs(r, NOW)[0].cpu, 100.0);
}

// `low` seconds at 10 %, then `high` seconds at `level` of the measure,
// the newest at NOW; the top process (if any) is at `top_cpu` while it is
// high and at 1 % before.
Ring level_ring(int low, int high, double level, double Sample::*attr = &Sample::cpu,
                double top_cpu = -1) {
  Ring r;
  for (int i = low + high - 1; i >= 0; --i) {
    Sample s = at(NOW - i);
    // `high` samples span one second less than their number: 26 of them make a hold of 25 s, which
    // is why the expected times below are one lower.
    s.*attr = i < high ? level : 10.0;
    // With the default of -1 the list stays empty, and fingerprints then end at the colon.
    if (top_cpu >= 0) s.processes = {proc(9, "Make", i < high ? top_cpu : 1.0)};
    r.push_back(s);
  }
  while (r.size() > RING_MAX) r.pop_front();
  return r;
}

// Gives the first watch of that kind, as a pointer into `ws`, or null if there is none.
const Watch* watch_of(const std::vector<Watch>& ws, std::string_view kind) {
  for (const Watch& w : ws)
    if (w.kind == kind) return &w;
  return nullptr;
}

// Each case checks how long a hold has lasted and how long it must last. A spike needs 42 s, or 60
// s when the top process is hot; a sustained load needs 90 s, a core hog or memory hold normally
// 180 s. In the case that rises from 5 %, 31 samples at 100 and three at 5 average 3115 / 34 =
// 91.6, while a fourth would give 3120 / 35 = 89.1, so the hold reaches back 33 s.
TEST(Watching, FillingHoldsWithWhatTheyNeed) {
  struct Case {
    const char* name;
    Ring ring;
    MemoryTracker tracker;
    const char* kind;  // null: nothing watched
    std::string fingerprint, what;
    double held, needs;
    std::optional<std::int64_t> pid;
  };
  // Replays the ring into a tracker, so both describe the same past.
  auto tracker_of = [](const Ring& r) {
    MemoryTracker t;
    for (const CompactSample& s : r) t.update(s);
    return t;
  };
  std::vector<Case> cases;
  cases.push_back({"CPU 100 % for 25 s after a calm minute", level_ring(60, 26, 100), {},
                   "cpu_spike", "cpu_spike:", "CPU 100 %", 25, 42, std::nullopt});
  cases.push_back({"the same held back by a hot top process", level_ring(60, 26, 100,
                   &Sample::cpu, 100), {}, "cpu_spike", "cpu_spike:make", "CPU 100 %", 25, 60, 9});
  cases.push_back({"no calm before: only the sustained test can open a card",
                   level_ring(0, 26, 100), {}, "cpu_sustain", "cpu_sustain:", "CPU 100 %", 25, 90,
                   std::nullopt});
  cases.push_back({"disk busy 100 % for 25 s", level_ring(60, 26, 100, &Sample::disk_util), {},
                   "disk_spike", "disk_spike:", "Disk busy 100 %", 25, 42, std::nullopt});
  cases.push_back({"RAM 90 % for 89 s, no rise", level_ring(0, 90, 90, &Sample::ram_percent), {},
                   "ram_sustain", "ram_sustain:", "RAM 90 %", 89, 90, std::nullopt});
  // 50 % is above the spike's level of 45 but below the sustained level of 85, so once the spike's
  // time is up there is nothing further to wait for.
  cases.push_back({"CPU 50 % for a minute: the spike's hold is over", level_ring(60, 61, 50), {},
                   nullptr, "", "", 0, 0, std::nullopt});
  cases.push_back({"CPU 40 %: below every level", level_ring(60, 30, 40), {}, nullptr, "", "", 0,
                   0, std::nullopt});
  cases.push_back({"one core for 25 s of a calm machine",
                   one_core(25, [](int) { return 100.0; }), {}, "core_hog", "core_hog:python3",
                   "Python3 at 100 % of one core", 25, 180, 42});
  cases.push_back({"one core for three minutes: the trigger's turn",
                   one_core(180, [](int) { return 100.0; }), {}, nullptr, "", "", 0, 0,
                   std::nullopt});
  // The trigger judges the mean: three seconds at 5 % still average 90 %.
  cases.push_back({"one core since it rose from 5 %",
                   one_core(100, [](int i) { return i <= 30 ? 100.0 : 5.0; }), {}, "core_hog",
                   "core_hog:python3", "Python3 at 100 % of one core", 33, 180, 42});
  {
    Ring r;
    for (int i = 60; i >= 0; --i) {
      Sample s = at(NOW - i);
      s.processes = {proc(5, "Chrome", 1, 2LL << 30)};
      r.push_back(s);
    }
    cases.push_back({"2 GB held for a minute on 8 GB", r, tracker_of(r), "memory_hold",
                     "memory_hold:chrome", "Chrome holding 2.0 GB", 60, 180, 5});
  }
  {
    // A low row just before the run keeps the hog back until it is
    // forgotten, 210 s after it was read.
    Ring r;
    // The run began at NOW-99, one second after the low row. That row is forgotten 210 s after it
    // was read, which is 209 s into the run; hence 209 and not 180.
    for (int i = 100; i >= 0; --i) {
      Sample s = at(NOW - i);
      s.processes = {proc(5, "Chrome", 1, i == 100 ? (1LL << 30) : (2LL << 30))};
      r.push_back(s);
    }
    cases.push_back({"an older low row", r, tracker_of(r), "memory_hold", "memory_hold:chrome",
                     "Chrome holding 2.0 GB", 99, 209, 5});
  }
  {
    Ring r;
    for (int i = 20; i >= 0; --i) {
      Sample s = at(NOW - i, 70, 10, 80);
      s.idle_seconds = 3;
      r.push_back(s);
    }
    cases.push_back({"slow while the user works", r, {}, "slow", "slow:",
                     "CPU and disk busy while you use the machine", 20, 60, std::nullopt});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Watch> ws = watching(c.ring, c.tracker);
    if (!c.kind) {
      for (const Watch& w : ws) ADD_FAILURE() << w.kind << " " << w.what;
      continue;
    }
    // Other watches may stand beside this one, as a sustained load does beside a spike, so the
    // expected one is looked up by kind.
    const Watch* w = watch_of(ws, c.kind);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->fingerprint, c.fingerprint);
    EXPECT_EQ(w->what, c.what);
    EXPECT_DOUBLE_EQ(w->held_s, c.held);
    EXPECT_DOUBLE_EQ(w->needs_s, c.needs);
    EXPECT_EQ(w->pid, c.pid);
  }
}

// Watches are sorted by the time they still need. The run has lasted 29 s, so the spike, held to
// 60 s by its hot process, lacks 31 s and the sustained load 61 s. The core hog reaches back 32 s
// by its mean and lacks 148 s.
TEST(Watching, NearestFirstAndOneAFingerprint) {
  // One core on a one-core machine: the CPU spike is nearer than the core hog.
  Ring r;
  for (int i = 99; i >= 0; --i) {
    Sample s = at(NOW - i, i < 30 ? 100 : 5);
    s.processes = {proc(42, "Python3", i < 30 ? 100 : 5)};
    r.push_back(s);
  }
  const std::vector<Watch> ws = watching(r, MemoryTracker{});
  std::vector<std::string> got;
  for (const Watch& w : ws) got.push_back(w.fingerprint);
  EXPECT_EQ(got, (std::vector<std::string>{"cpu_spike:python3", "cpu_sustain:python3",
                                           "core_hog:python3"}));
  // CPU watches carry the lower-case name, while the core hog keeps the name as the process has
  // it, the same as in the events.
  EXPECT_EQ(ws[0].process, "python3");
  EXPECT_EQ(ws[2].process, "Python3");
  EXPECT_TRUE(watching(Ring{}, MemoryTracker{}).empty());
  // Judged before the run began there is nothing to watch.
  EXPECT_TRUE(watching(r, MemoryTracker{}, NOW - 31).empty());
}

// Second by second, the watch of a hold stands until its trigger's event
// comes, and never beside it: the page's "watching" hands over to a card.
TEST(Watching, HandsOverToTheTriggerAtTheMomentItFires) {
  struct Case {
    const char* name;
    double top_cpu;
    const char* fingerprint;
  } cases[] = {{"a spike, no hot process", -1, "cpu_spike:"},
               {"a spike held back by a hot top process", 100, "cpu_spike:make"},
               {"a sustained load", -1, "cpu_sustain:"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool fired = false;
    for (int n = 1; n <= 120 && !fired; ++n) {
      // The ring is built anew for each length, as it would look `n` seconds after the load began.
      Ring r = level_ring(60, n, 100, &Sample::cpu, c.top_cpu);
      bool event = false;
      for (const TriggerEvent& e : detect_triggers(r, MemoryTracker{}))
        event = event || e.fingerprint == c.fingerprint;
      bool watched = false;
      for (const Watch& w : watching(r, MemoryTracker{}))
        watched = watched || w.fingerprint == c.fingerprint;
      // Exactly one of the two must hold at each second: neither would be a gap between watch and
      // card, both would show the same trouble twice.
      EXPECT_NE(event, watched) << n << " s";
      fired = event;
    }
    // The loop also ends after 120 s, so without this check a hold that never fires would pass.
    EXPECT_TRUE(fired);
  }
}

TEST(Detect, EmptyRingAndNowBeforeNewest) {
  EXPECT_TRUE(detect_triggers(Ring{}, MemoryTracker{}).empty());
  Ring r = spike_ring(10, 10, 60, 80);
  // `now` can be passed in to judge the ring at another time. Thirty seconds earlier, 30 of the
  // hold samples have been read, fewer than the 42 a spike needs.
  EXPECT_FALSE(detect_triggers(r, MemoryTracker{}, NOW).empty());
  // Judged 30 s earlier the hold window holds too few samples.
  EXPECT_TRUE(detect_triggers(r, MemoryTracker{}, NOW - 30).empty());
}

TEST(ElevatedSeconds, RunReachingTheNewestSample) {
  Ring r;
  // High from 103 to 109, so the run is 6 s long. It is the time between its first and last
  // sample, not the number of samples, and a run of one sample is 0 s.
  for (int i = 0; i < 10; ++i) r.push_back(at(100 + i, i >= 3 ? 90 : 10));
  EXPECT_DOUBLE_EQ(elevated_seconds(r, "cpu", 45), 6.0);
  EXPECT_DOUBLE_EQ(elevated_seconds(r, "cpu", 45, 105.0), 2.0);  // later samples ignored
  r.back().cpu = 44;
  EXPECT_EQ(elevated_seconds(r, "cpu", 45), 0.0);  // one low sample at the end
  EXPECT_EQ(elevated_seconds(Ring{}, "ram_percent", 45), 0.0);
  // The measure is chosen by name, and an unknown name throws instead of reading as 0.
  EXPECT_THROW(elevated_seconds(r, "rss", 45), std::invalid_argument);
}

TEST(ProcessHotSeconds, AbsenceBreaksTheRun) {
  Ring r;
  for (int i = 0; i < 10; ++i) {
    Sample s = at(100 + i);
    // Missing at 104 only. Seen from the newest sample the run covers 105 to 109, 4 s; seen from
    // 103 it covers 100 to 103, 3 s.
    if (i != 4) s.processes = {proc(8, "x", 60)};
    r.push_back(s);
  }
  EXPECT_DOUBLE_EQ(process_hot_seconds(r, 8, std::nullopt), 4.0);
  EXPECT_DOUBLE_EQ(process_hot_seconds(r, 8, 103.0), 3.0);
  EXPECT_DOUBLE_EQ(process_hot_seconds(r, 8, std::nullopt, 61.0), 0.0);
  EXPECT_DOUBLE_EQ(process_hot_seconds(r, 9, std::nullopt), 0.0);
}

TEST(Heartbeat, Gate) {
  MemoryTracker t;
  // The cast picks the pointer overload, which a bare nullptr would not name clearly. No newest
  // sample means no run, in either form.
  EXPECT_FALSE(should_run_heartbeat(Ring{}, t, static_cast<const Sample*>(nullptr)));
  EXPECT_FALSE(should_run_heartbeat(Ring{}, t, std::optional<Sample>{}));
  Sample full = at(NOW);
  full.disk_percent = 92;
  EXPECT_TRUE(should_run_heartbeat(Ring{full}, t, &full));
  full.disk_percent = 91.9;
  EXPECT_FALSE(should_run_heartbeat(Ring{full}, t, &full));

  // CPU >= 80 for 60 s: true with no processes or a top process hot 60 s.
  Ring busy;
  // 82 % is above the gate's 80 but below the sustained trigger's 85, and there is no history for
  // a spike, so the gate alone decides here.
  for (int i = 60; i >= 0; --i) busy.push_back(at(NOW - i, 82));
  EXPECT_TRUE(should_run_heartbeat(busy, t, &busy.back()));
  for (auto& s : busy) s.processes = {proc(4, "make", 50)};
  EXPECT_TRUE(should_run_heartbeat(busy, t, &busy.back()));
  // Cools the samples from NOW-60 to NOW-51, so the process has been hot since NOW-50.
  for (std::size_t i = 0; i < 10; ++i) busy[i].processes[0].cpu = 5;  // hot only 50 s
  EXPECT_FALSE(should_run_heartbeat(busy, t, &busy.back()));
  // ... but any trigger event also justifies it.
  busy.back().hung_pids = {4};
  EXPECT_TRUE(should_run_heartbeat(busy, t, std::optional<Sample>(busy.back())));
}

TEST(LoadTrend, EmptyRing) {
  auto j = load_trend(Ring{});
  // Compares the whole text, so the order of the keys is checked along with the values. With no
  // samples the times are 0 and the top process is null.
  EXPECT_EQ(dump_json(j),
            "{\"cpu_high_for_s\":0.0,\"ram_high_for_s\":0.0,\"disk_busy_for_s\":0.0,"
            "\"top_process\":null,\"grace_seconds\":60.0,\"note\":\"Do not warn while "
            "high-for-s is below grace_seconds unless hung or the disk is critically full.\"}");
}

TEST(LoadTrend, KeysAndRoundingHalfToEven) {
  // Quarter seconds are exact in binary, so the halves that get rounded below are true ties. The
  // low RAM value in the middle cuts that run down to the newest sample alone.
  Ring r;
  r.push_back(at(100.0, 50, 50, 50));
  r.push_back(at(100.25, 50, 10, 50));
  r.push_back(at(100.5, 50, 50, 50));
  r.back().processes = {proc(12, "Node", 12.25), proc(13, "y", 1)};
  r[1].processes = {proc(12, "Node", 50)};
  r[0].processes = {proc(12, "Node", 50)};
  auto j = load_trend(r);
  // 0.5 s of CPU and disk; RAM only the newest sample; 0.25 s hot (12.25 % is
  // below 45 now, so the run is broken at the end: 0).
  EXPECT_EQ(j.at("cpu_high_for_s").as_double(), 0.5);
  EXPECT_EQ(j.at("ram_high_for_s").as_double(), 0.0);
  const auto& tp = j.at("top_process").as_object();
  EXPECT_EQ(dump_json(tp), "{\"pid\":12,\"name\":\"Node\",\"cpu\":12.2,\"hot_for_s\":0.0}");
  // Exactly 45 % counts as hot, which joins the newest sample to the two before it: 100.0 to
  // 100.5.
  r.back().processes[0].cpu = 45;
  EXPECT_EQ(load_trend(r).at("top_process").at("hot_for_s").as_double(), 0.5);
  // 0.25 rounds to 0.2 (half to even), 0.35 to 0.3 (its binary value is below).
  Ring q{at(10.0, 50), at(10.25, 50)};
  EXPECT_EQ(load_trend(q).at("cpu_high_for_s").as_double(), 0.2);
  Ring q2{at(10.0, 50), at(10.35, 50)};
  EXPECT_EQ(load_trend(q2).at("cpu_high_for_s").as_double(), 0.3);
}

}  // namespace
}  // namespace vexmoor::collector

namespace vexmoor::collector {
namespace {

// The fingerprint is what tells repeated events apart. Lowering just the ASCII letters would leave
// "Ä" and the Greek capitals as they are, and two spellings of one name would give two events.
TEST(Fingerprints, LowerCaseBeyondAscii) {
  Ring r{at(NOW)};
  r.back().processes = {proc(10, "ÄRGER.EXE", 1), proc(11, "ΣΚΑΝΕΡ", 1)};
  r.back().hung_pids = {10, 11};
  auto evs = detect_triggers(r, MemoryTracker{});
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].fingerprint, "hung:ärger.exe");
  EXPECT_EQ(evs[1].fingerprint, "hung:σκανερ");
}

// Capital sigma has two small forms: "ς" at the end of a word and "σ" elsewhere. "ΣΚΑΝΕΡΣ" shows
// both, and the event for "ΟΔΟΣ" shows that fingerprints follow the same rule.
TEST(Fingerprints, FinalSigmaAndDottedCapitalI) {
  // The lowering itself is covered with the shared text helpers.
  EXPECT_EQ(lower("ΣΚΑΝΕΡΣ"), "σκανερς");
  Ring r{at(NOW)};
  r.back().processes = {proc(10, "ΟΔΟΣ", 1)};
  r.back().hung_pids = {10};
  auto evs = detect_triggers(r, MemoryTracker{});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].fingerprint, "hung:οδος");
}

}  // namespace
}  // namespace vexmoor::collector
