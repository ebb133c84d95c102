/*
 * Checks that the compact form in which recent samples are kept loses nothing. A Sample is packed
 * into a CompactSample, held in a SampleRing that reuses its slots, and expanded again; the result
 * is compared as JSON text with the original. Texts are held through Name, which shares equal
 * strings and drops a string with its last holder, so several tests compare the interned count
 * before and after. MemoryTracker accepts both forms and must build the same history from either.
 */
#include "vexmoor/collector/compact_sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "vexmoor/agent/tools.hpp"
#include "vexmoor/collector/triggers.hpp"

namespace vexmoor::collector {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

ProcessSnap proc(std::int64_t pid, std::string name, double cpu, std::int64_t rss,
                 std::string status = "sleeping", bool hung = false) {
  return ProcessSnap{.pid = pid,
                     .name = std::move(name),
                     .cpu = cpu,
                     .rss = rss,
                     .status = std::move(status),
                     .hung = hung};
}

struct SampleCase {
  const char* name;
  Sample sample;
};

// Samples for the round trip, from empty to extreme. The order matters: the Name test takes entry
// 1 and overwrites its twelfth process, so new cases belong at the end.
std::vector<SampleCase> cases() {
  std::vector<SampleCase> out;
  out.push_back({"all defaults", Sample{}});

  // An ordinary sample that the later cases copy and change, so each differs from it only in what
  // it is about.
  Sample desk;
  desk.ts = 1'800'000'123.25;
  desk.cpu = 37.5;
  desk.ram_percent = 61.2;
  desk.ram_used_bytes = 10'000'000'000;
  // The LL is needed: 16 << 30 is 17179869184, which does not fit a 32-bit int.
  desk.ram_total_bytes = 16LL << 30;
  desk.disk_percent = 71.0;
  desk.disk_read_bps = 1.5e6;
  desk.disk_write_bps = 3.2e5;
  desk.disk_util = 4.0;
  desk.idle_seconds = 12.0;
  desk.system = {500'000'000'000, 123'456'789'012, 16, 1.25, 0.75, 0.5, 98765.5};
  // Only the first process is running and the other eleven are sleeping, which gives the two
  // distinct status texts that the Name test counts on.
  for (int i = 0; i < 12; ++i)
    desk.processes.push_back(proc(1000 + i, "proc-" + std::to_string(i), 20.0 - i * 1.3,
                                  (200LL + i) << 20, i == 0 ? "running" : "sleeping"));
  out.push_back({"twelve processes", desk});

  Sample bare = desk;
  bare.processes.clear();
  // No listed process matches these ids, so they cannot be rebuilt from the hung flags and must be
  // stored by themselves.
  bare.hung_pids = {4242, 7};
  out.push_back({"no processes, hung ids", bare});

  Sample names = desk;
  // Covers long, empty, multi-byte and escaped texts, for the status as well as the name. In the
  // seventh entry the space after \x01 ends the escape; without it the c of ctl would be read as
  // another hex digit.
  names.processes = {proc(1, std::string(300, 'x'), 99.9, 1, "running"),
                     proc(2, "ΣΚΑΝΕΡ", 1, 2),
                     proc(3, "Ärger.exe", 1, 3),
                     proc(4, "进程管理器", 1, 4),
                     proc(5, "\xF0\x9F\x99\x82 smile", 1, 5),
                     proc(6, "", 0, 0, ""),
                     proc(7, "quote\" back\\slash \x01 ctl", 1, 7, "disk-sleep", true),
                     proc(8, "Isolated Web Content", 1, 8, std::string(40, 's'))};
  names.hung_pids = {7};
  out.push_back({"long and non-ASCII names", names});

  Sample missing = desk;
  missing.disk_percent = NaN;
  missing.disk_read_bps = NaN;
  missing.disk_write_bps = NaN;
  missing.disk_util = NaN;
  out.push_back({"missing disk values", missing});

  // Values that a narrower type would damage: a pid of 2 to the power 40 needs more than 32 bits,
  // and 1e-300 would become 0 as a float. Both entries with pid 9 must survive, so processes
  // cannot be keyed by pid.
  Sample odd = desk;
  odd.cpu = NaN;
  odd.ram_percent = Inf;
  odd.idle_seconds = -Inf;
  odd.disk_util = -0.0;
  odd.ram_used_bytes = std::numeric_limits<std::int64_t>::max();
  odd.ram_total_bytes = std::numeric_limits<std::int64_t>::min();
  odd.processes = {proc(-1, "neg", NaN, -5), proc(1LL << 40, "big", 1e-300, 0),
                   proc(9, "same", 0.1, 1), proc(9, "same", 0.2, 2)};
  out.push_back({"NaN, infinities and extremes", odd});

  // Readings of free shape, with nesting, null, an empty array and a NaN inside. The largest
  // unsigned 64-bit number would not fit a signed one.
  Sample extra = desk;
  extra.extra["load"] = json::object{{"min1", 1.25}, {"min5", 0.5}, {"cpucore", 16}};
  extra.extra["sensors"] = json::array{
      json::object{{"label", "Package id 0"}, {"value", 48}, {"unit", "C"}},
      json::object{{"label", "Überhitzung ✓"}, {"value", NaN}, {"unit", nullptr}}};
  extra.extra["gpu"] = json::array{};
  extra.extra["memswap"] = json::object{
      {"total", std::numeric_limits<std::uint64_t>::max()}, {"percent", 0.1}, {"ok", true}};
  out.push_back({"extra readings", extra});
  return out;
}

// Samples are compared through their JSON text because a NaN is unequal to itself, so comparing
// fields with == would fail on the cases that contain one.
std::string record_text(const Sample& s) { return dump_json(to_json(s)); }

TEST(CompactSample, PayloadsEqualThoseOfTheOriginal) {
  for (const SampleCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // The compact object is a temporary that is gone after this line, so the expanded sample must
    // not depend on it.
    Sample back = CompactSample(c.sample).expand();
    EXPECT_EQ(record_text(back), record_text(c.sample));
    for (bool rich : {false, true})
      EXPECT_EQ(dump_json(agent::sample_view(back, rich)),
                dump_json(agent::sample_view(c.sample, rich)));
    EXPECT_EQ(agent::top_processes_json(&back), agent::top_processes_json(&c.sample));
    HealthBoard a, b;
    a.sample = back;
    b.sample = c.sample;
    EXPECT_EQ(dump_json(to_json(a)), dump_json(to_json(b)));
  }
}

TEST(CompactSample, ReusedRingSlotsHoldOnlyTheNewSample) {
  // Every case lands in slots that held the other cases before: nothing of
  // an earlier sample (more processes, hung ids, extra readings) may remain.
  std::vector<SampleCase> table = cases();
  // Three slots for seven cases, so each slot is overwritten many times by samples of other
  // shapes.
  SampleRing ring(3);
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      // A step of 5 visits each of the 7 cases once per round, as the two share no factor; round 0
      // goes 0, 5, 3, 1, 6, 4, 2. The round shifts the start, which varies what a slot held
      // before. A table size divisible by 5 would leave cases out.
      std::size_t k = (i * 5 + static_cast<std::size_t>(round)) % table.size();
      ring.push_back(table[k].sample);
      ASSERT_LE(ring.size(), 3u);
      SCOPED_TRACE(table[k].name);
      EXPECT_EQ(record_text(ring.back()), record_text(table[k].sample));
    }
  }
  // Older entries are still what they were when pushed.
  std::size_t last = (table.size() - 1) * 5 + 3;
  for (std::size_t j = 0; j < 3; ++j) {
    std::size_t i = table.size() - 3 + j;
    // Repeats the index formula for the last round, 3. With i at 4, 5 and 6 the ring holds cases
    // 2, 0 and 5, oldest first.
    std::size_t k = (i * 5 + 3) % table.size();
    EXPECT_EQ(record_text(ring[j]), record_text(table[k].sample)) << j << " " << last;
  }
}

// Follows the stamps through a ring of 4: six pushes leave 3 to 6, two pops leave 5 and 6, and
// later pushes fill the gap before anything is dropped again.
TEST(SampleRing, OldestDroppedFirstAcrossWrapsAndPops) {
  auto at = [](double ts) {
    Sample s;
    s.ts = ts;
    // The process name is derived from the time, so a slot that mixed two samples would show a
    // name that does not fit its stamp.
    s.processes = {proc(static_cast<std::int64_t>(ts), "p" + std::to_string(int(ts)), ts, 1)};
    return s;
  };
  auto stamps = [](const SampleRing& r) {
    std::vector<double> v;
    for (const CompactSample& s : r) v.push_back(s.ts);
    return v;
  };
  SampleRing r(4);
  EXPECT_TRUE(r.empty());
  for (int i = 1; i <= 6; ++i) r.push_back(at(i));
  EXPECT_EQ(stamps(r), (std::vector<double>{3, 4, 5, 6}));
  EXPECT_EQ(r.front().processes[0].name, "p3");
  r.pop_front();
  r.pop_front();
  r.push_back(at(7));
  EXPECT_EQ(stamps(r), (std::vector<double>{5, 6, 7}));
  for (int i = 8; i <= 11; ++i) r.push_back(at(i));
  EXPECT_EQ(stamps(r), (std::vector<double>{8, 9, 10, 11}));

  // Popped before it ever filled, then filled past its first allocation.
  SampleRing f(5);
  for (int i = 1; i <= 3; ++i) f.push_back(at(i));
  f.pop_front();
  // After the pop the ring holds 2 and 3. Pushing 4, 5 and 6 fills its five places, and 7 then
  // drops 2.
  for (int i = 4; i <= 7; ++i) f.push_back(at(i));
  EXPECT_EQ(stamps(f), (std::vector<double>{3, 4, 5, 6, 7}));
  EXPECT_EQ(record_text(f.back()), record_text(at(7)));
  for (std::size_t i = 0; i < f.size(); ++i)
    EXPECT_EQ(f[i].processes[0].name, "p" + std::to_string(int(f[i].ts)));

  // A copy and a sub-range are independent of the ring they came from.
  SampleRing copy = f;
  copy[0].cpu = 99;
  copy.push_back(at(8));
  EXPECT_EQ(f[0].cpu, 0.0);
  EXPECT_EQ(stamps(f), (std::vector<double>{3, 4, 5, 6, 7}));
  // A ring built from a range takes the default capacity RING_MAX, not the 5 of its source.
  SampleRing tail(f.end() - 2, f.end());
  EXPECT_EQ(stamps(tail), (std::vector<double>{6, 7}));
  EXPECT_EQ(tail.capacity(), RING_MAX);
  EXPECT_THROW(SampleRing(0), std::invalid_argument);
}

TEST(Name, SharedTextsAndNoneLeftBehind) {
  // The count covers the whole process, so the checks are relative to whatever is already interned
  // at this point.
  const std::size_t base = Name::interned_count();
  {
    Name a("vexmoor-test-chrome"), b("vexmoor-test-chrome"), c(std::string(100, 'q'));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.view(), "vexmoor-test-chrome");
    EXPECT_EQ(Name::interned_count(), base + 2);
    Name d = a;
    Name e = std::move(b);
    EXPECT_TRUE(b.empty());
    // Releases the first text from a, but d and e still hold it, so the count below stays at two.
    a = c;
    EXPECT_EQ(a, c);
    EXPECT_EQ(d, e);
    EXPECT_EQ(Name::interned_count(), base + 2);
    EXPECT_TRUE(Name().empty());
    EXPECT_TRUE(Name("").empty());
  }
  EXPECT_EQ(Name::interned_count(), base);

  {
    // A full ring of the same processes holds each text once; new names
    // every tick are held only while some entry still lists them.
    SampleRing ring;
    Sample s = cases()[1].sample;
    for (int i = 0; i < 1000; ++i) {
      s.ts = i;
      // Each tick brings a name not seen before. After 1000 ticks only those of the entries still
      // in the ring, 760 to 999, may be held.
      s.processes[11].name = "vexmoor-test-new-" + std::to_string(i);
      ring.push_back(s);
    }
    // 11 steady names, 2 statuses and the 240 newest names in the ring.
    EXPECT_LE(Name::interned_count(), base + 11 + 2 + RING_MAX);
    // The tracker reads names from the ring as well. It ends with this block, so the check after
    // it also shows that its history lets go of them.
    MemoryTracker t;
    for (const CompactSample& e : ring) t.update(e);
  }
  EXPECT_EQ(Name::interned_count(), base);
}

// Four threads go through the same 7 texts, each shifted by one, and keep at most five copies. A
// text can thus lose its last holder in one thread just as another asks for it.
TEST(Name, ThreadsInterningAndReleasingTheSameTexts) {
  const std::size_t base = Name::interned_count();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      std::vector<Name> keep;
      for (int i = 0; i < 20000; ++i) {
        Name n("vexmoor-shared-" + std::to_string((i + t) % 7));
        Name copy = n;
        if (i % 3 == 0) keep.push_back(copy);
        if (keep.size() > 5) keep.erase(keep.begin());
        if (copy.view().substr(0, 15) != "vexmoor-shared-") std::abort();
      }
    });
  // The count is read only after the join, when each thread has destroyed its kept names.
  for (auto& th : threads) th.join();
  EXPECT_EQ(Name::interned_count(), base);
}

// Both trackers get the same ticks, one as full samples and one as ring entries, and are compared
// after every tick, so a difference shows where it first appears.
TEST(MemoryTracker, CompactAndFullSamplesGiveTheSameHistory) {
  MemoryTracker full, compact;
  SampleRing ring;
  for (int i = 0; i < 400; ++i) {
    Sample s;
    s.ts = 1000 + i;
    s.ram_total_bytes = 8LL << 30;
    // pid 1 stays, pid 2 leaves after 100 s, pid 3 comes every other tick,
    // pid 4 is listed twice (its last entry counts).
    s.processes.push_back(proc(1, "keeper", 5, 2LL << 30));
    if (i < 100) s.processes.push_back(proc(2, "leaver", 5, 1));
    if (i % 2) s.processes.push_back(proc(3, "blinker", 5, 3LL << 30));
    s.processes.push_back(proc(4, "twice-a", 1, 10));
    s.processes.push_back(proc(4, i > 300 ? "twice-renamed" : "twice-b", 1, 20));
    full.update(s);
    ring.push_back(s);
    compact.update(ring.back());
    ASSERT_EQ(full.history().size(), compact.history().size()) << i;
    for (std::size_t k = 0; k < full.history().size(); ++k) {
      const auto& a = full.history()[k];
      const auto& b = compact.history()[k];
      ASSERT_EQ(a.pid, b.pid);
      ASSERT_EQ(a.rows.size(), b.rows.size());
      // The history reaches back 210 s with both ends included, which gives at most 211 rows at
      // one sample per second.
      ASSERT_LE(a.rows.size(), 211u);
      for (std::size_t j = 0; j < a.rows.size(); ++j) {
        ASSERT_EQ(a.rows[j].ts, b.rows[j].ts);
        ASSERT_EQ(a.rows[j].rss, b.rows[j].rss);
        ASSERT_EQ(a.rows[j].name, b.rows[j].name);
      }
    }
    ASSERT_EQ(full.hogs(s), compact.hogs(ring.back()));
  }
  // pid 2 was forgotten 210 s after it left; the others remain in the
  // order they were first seen.
  std::vector<std::int64_t> pids;
  for (const auto& e : full.history()) pids.push_back(e.pid);
  // Pid 4 precedes 3 because it is in the first tick, while pid 3 first shows up in the second.
  EXPECT_EQ(pids, (std::vector<std::int64_t>{1, 4, 3}));
  EXPECT_EQ(full.history()[1].rows.back().name, "twice-renamed");
  EXPECT_EQ(full.history()[0].rows.size(), 211u);
  auto hogs = full.hogs(ring.back().expand());
  ASSERT_EQ(hogs.size(), 2u);
  // At 1399 the oldest row kept is from 1189, hence 210 s. Pid 3 is absent every other tick and is
  // still reported, so gaps do not restart its time. GB here means 2 to the power 30 bytes.
  EXPECT_EQ(hogs[0].detail, "keeper (pid 1) held 2.0 GB for 210s");
  EXPECT_EQ(hogs[1].detail, "blinker (pid 3) held 3.0 GB for 210s");
}

}  // namespace
}  // namespace vexmoor::collector
