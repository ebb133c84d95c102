/*
 * Checks how per-second samples become history and how a current sample is judged against that
 * history. Samples go into a RollupBuffer, which hands back a RollupMinute when a window closes;
 * compare_baseline then takes a callable that yields such rows, together with the sample of now,
 * and returns a JSON object of usual values and flags. The tests build the rows by hand, so no
 * database is involved. Expected medians and limits are worked out around one fixed instant,
 * T2330, and rows are placed by their distance from it.
 */
#include "vexmoor/collector/baseline.hpp"
#include "vexmoor/platform/dirs.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vexmoor::collector {
namespace {

// Fields not named here keep the defaults of Sample, so a test sets the remaining measures on the
// returned value.
Sample sample(double ts, double cpu = 0, std::vector<ProcessSnap> procs = {}) {
  Sample s;
  s.ts = ts;
  s.cpu = cpu;
  s.processes = std::move(procs);
  return s;
}

ProcessSnap proc(std::int64_t pid, std::string name, double cpu = 0, std::int64_t rss = 0) {
  ProcessSnap p;
  p.pid = pid;
  p.name = std::move(name);
  p.cpu = cpu;
  p.rss = rss;
  p.status = "running";
  return p;
}

// CPU rises with the index, so an order by load would begin with p6. Getting p0 to p4 shows that
// the list is cut after five entries in the order the sample already has.
TEST(TopPayload, FirstFiveWithFourMembers) {
  Sample s = sample(0);
  for (int i = 0; i < 7; ++i) s.processes.push_back(proc(i + 1, "p" + std::to_string(i), i, i));
  auto top = top_payload(s);
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(dump_json(to_json(top[0])), "{\"pid\":1,\"name\":\"p0\",\"cpu\":0.0,\"rss\":0}");
  EXPECT_EQ(top[4].name, "p4");
  EXPECT_TRUE(top_payload(sample(0)).empty());
}

// The sample at 0 opens the first window and the one at 60 closes it and is counted in it, which
// makes 61 values. The second window runs from the closing time, not from the next sample: it ends
// at 120 with the 60 values 61 to 120. Counting from 61 instead would close it at 121, beyond this
// loop.
TEST(RollupBuffer, FirstWindowCoversSixtyOneSamplesThenSixty) {
  RollupBuffer buf;
  std::vector<std::pair<double, RollupMinute>> out;
  for (int t = 0; t <= 120; ++t) {
    Sample s = sample(t, t);  // cpu equals t: the mean tells which samples counted
    s.ram_used_bytes = 100;
    if (auto r = buf.add(s)) out.emplace_back(t, *r);
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, 60);
  EXPECT_DOUBLE_EQ(out[0].second.cpu, 30.0);  // mean of 0..60
  EXPECT_EQ(out[1].first, 120);
  EXPECT_DOUBLE_EQ(out[1].second.cpu, 90.5);  // mean of 61..120
  std::vector<std::string> keys;
  // The keys are compared as a list, so their order is part of what is checked, not just their
  // presence.
  for (const auto& kv : to_object(out[0].second)) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "cpu", "ram_percent", "ram_used", "disk_percent",
                                            "disk_read_bps", "disk_write_bps", "disk_util",
                                            "top"}));
  EXPECT_DOUBLE_EQ(out[0].second.ram_used, 100.0);
  // A row is stamped with the time of the sample that closed its window, here 60, not with the
  // start or the middle.
  EXPECT_DOUBLE_EQ(out[0].second.ts, 60.0);
}

TEST(RollupBuffer, TopIsTheClosingSamplesList) {
  RollupBuffer buf(10);
  buf.add(sample(0, 0, {proc(1, "first")}));
  auto r = buf.add(sample(10, 0, {proc(2, "closing")}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->top.size(), 1u);
  EXPECT_EQ(r->top[0].name, "closing");
  EXPECT_EQ(r->top[0].pid, 2);
  // The closing sample is not carried into the next window, so the count is back at zero.
  EXPECT_EQ(buf.count(), 0);
}

TEST(RollupBuffer, EachWindowTakesOnlyItsClosingSamplesTop) {
  // The top list is rewritten in place every second: a closing sample with
  // fewer processes than the one before leaves nothing of the longer list.
  RollupBuffer buf(2);
  std::vector<ProcessSnap> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(proc(10 + i, "p" + std::to_string(i), i, i));
  struct Case {
    std::vector<ProcessSnap> before, closing;
    std::vector<std::int64_t> pids;
  };
  // In turn: seven processes are cut to five, a shorter list replaces a longer one, an empty list
  // gives an empty top, and one process follows none. The long and the non-ASCII name have to come
  // back whole.
  std::vector<Case> cases = {
      {seven, seven, {10, 11, 12, 13, 14}},
      {seven, {proc(99, std::string(40, 'n'), 5, 6), proc(98, "Ärger", 1, 2)}, {99, 98}},
      {seven, {}, {}},
      {{}, {proc(7, "solo")}, {7}},
  };
  double ts = 0;
  // This sample only opens the first window at 0. With a length of 2, each case then adds an odd
  // second that closes nothing and an even second that does: 1 and 2, 3 and 4, and so on.
  buf.add(sample(ts));
  for (const Case& c : cases) {
    EXPECT_FALSE(buf.add(sample(++ts, 0, c.before)));
    auto r = buf.add(sample(++ts, 0, c.closing));
    ASSERT_TRUE(r);
    std::vector<std::int64_t> pids;
    for (const TopProcess& t : r->top) pids.push_back(t.pid);
    EXPECT_EQ(pids, c.pids);
    // The same index fits both lists because the top keeps the order of the closing sample.
    for (std::size_t i = 0; i < r->top.size(); ++i) {
      EXPECT_EQ(r->top[i].name, c.closing[i].name);
      EXPECT_EQ(r->top[i].cpu, c.closing[i].cpu);
      EXPECT_EQ(r->top[i].rss, c.closing[i].rss);
    }
  }
}

// Rows of the samples table for one UTC hour on each of `days` earlier days.
RollupMinute row(double ts, double cpu, double ram = 40, double disk = 50, double util = 5,
                 std::vector<TopProcess> top = {}) {
  // The values go in by position: time, CPU, RAM percent, RAM used, disk percent, read rate, write
  // rate, busy time, top. RAM used is fixed at 1.0 and both rates at 0, as the checks on these
  // rows look at other measures.
  return RollupMinute{ts, cpu, ram, 1.0, disk, 0, 0, util, std::move(top)};
}

constexpr double DAY = 86400;
// 2026-12-20 23:30:00 UTC
constexpr double T2330 = 1797809400;

// The four rows at 23:31 to 23:34 have CPU 10, 20, 30 and 40, so the median is the mean of the
// middle pair, 25. The six rows at 18:30 hold 90; a median over all ten rows would be 90 and the
// CPU flag would stay false.
TEST(CompareBaseline, SameHourMediansAndKeys) {
  std::vector<RollupMinute> rows;
  double cpus[] = {10, 20, 30, 40};
  for (int d = 1; d <= 4; ++d) rows.push_back(row(T2330 - d * DAY + 60 * d, cpus[d - 1]));
  for (int i = 0; i < 6; ++i) rows.push_back(row(T2330 - 5 * 3600 + i, 90));  // another hour
  double asked = 0;
  // Notes the lower time bound that compare_baseline asks for. It returns every row regardless, so
  // the bound can be checked separately from the medians.
  auto since = [&](double t) {
    asked = t;
    return rows;
  };
  Sample s = sample(T2330, 60);
  s.ram_percent = 41;
  s.disk_percent = 90;
  s.disk_util = 0;
  // The rates are reported in units of 1048576 bytes: 1572864 / 1048576 is 1.5, and the write rate
  // below is exactly 0.125, a tie for two-decimal rounding.
  s.disk_read_bps = 1572864;
  s.disk_write_bps = 1048576.0 * 0.125;
  auto j = compare_baseline(since, s, 123.0);
  EXPECT_DOUBLE_EQ(asked, T2330 - 14 * DAY);
  std::vector<std::string> keys;
  for (const auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "samples_kept", "same_hour_samples", "cpu_now", "cpu_usual", "cpu_unusual",
                      "ram_now", "ram_usual", "ram_unusual", "disk_now", "disk_usual",
                      "disk_unusual", "disk_busy_now", "disk_busy_usual", "disk_busy_unusual",
                      "disk_read_mbps", "disk_write_mbps", "usual_hot_processes", "window_days",
                      "generated_at"}));
  EXPECT_EQ(j.at("samples_kept").as_int64(), 10);
  EXPECT_EQ(j.at("same_hour_samples").as_int64(), 4);
  EXPECT_EQ(j.at("cpu_usual").as_double(), 25.0);
  EXPECT_EQ(j.at("cpu_unusual").as_bool(), true);  // 60 >= 25 + 25 and >= 50
  EXPECT_EQ(j.at("disk_unusual").as_bool(), true);  // 90 whatever the history
  EXPECT_EQ(j.at("disk_busy_now").as_double(), 0.0);  // the busy time, not the throughput
  EXPECT_EQ(j.at("disk_read_mbps").as_double(), 1.5);
  EXPECT_EQ(j.at("disk_write_mbps").as_double(), 0.12);  // 0.125 rounds half to even
  EXPECT_EQ(j.at("window_days").as_int64(), 14);
  EXPECT_EQ(j.at("generated_at").as_double(), 123.0);
}

// Three rows in the hour are one short of the minimum, so the median is taken over all 50. From
// the three alone the usual CPU would be 100. The count of same-hour rows is still reported as 3.
TEST(CompareBaseline, FewerThanFourSameHourRowsUseAllRows) {
  std::vector<RollupMinute> rows;
  for (int d = 1; d <= 3; ++d) rows.push_back(row(T2330 - d * DAY, 100));
  for (int i = 0; i < 47; ++i) rows.push_back(row(T2330 - 3 * 3600 - i * 60, i < 24 ? 10 : 20));
  Sample s = sample(T2330, 49);
  auto j = compare_baseline([&](double) { return rows; }, s);
  EXPECT_EQ(j.at("same_hour_samples").as_int64(), 3);
  // 50 rows: 24 at 10, 23 at 20, 3 at 100 -> middle pair (20, 20).
  EXPECT_EQ(j.at("cpu_usual").as_double(), 20.0);
  EXPECT_EQ(j.at("cpu_unusual").as_bool(), false);  // 49 >= 45 but below 50
  // No time was passed in this call, so the value has to come from elsewhere; the bound only tells
  // that it is a present-day Unix time in seconds.
  EXPECT_GT(j.at("generated_at").as_double(), 1.7e9);
}

// CPU is unusual from 25 points above its median and at least 50; RAM from 15 points above and at
// least 70. The second case is far above its medians but under both floors. In the third, 55.02 -
// 30.04 is 24.98 and 80.02 - 65.04 is 14.98, both just short. The last case meets the distances
// exactly, which counts as unusual.
TEST(CompareBaseline, UnusualFlagsUseUnroundedMedians) {
  struct Case {
    double cpu_now, usual_cpu, ram_now, usual_ram;
    bool cpu_unusual, ram_unusual;
  } cases[] = {
      {60, 30, 70, 55, true, true},
      {49, 10, 69.9, 10, false, false},
      {55.02, 30.04, 80.02, 65.04, false, false},  // the rounded 30.0 / 65.0 would say yes
      {55.0, 30.0, 80.0, 65.0, true, true},
  };
  for (const auto& c : cases) {
    std::vector<RollupMinute> rows;
    // Five equal same-hour rows are enough to avoid the fallback to all rows, and their median is
    // the value itself.
    for (int d = 1; d <= 5; ++d) rows.push_back(row(T2330 - d * DAY, c.usual_cpu, c.usual_ram));
    Sample s = sample(T2330, c.cpu_now);
    s.ram_percent = c.ram_now;
    auto j = compare_baseline([&](double) { return rows; }, s);
    EXPECT_EQ(j.at("cpu_unusual").as_bool(), c.cpu_unusual) << c.cpu_now;
    EXPECT_EQ(j.at("ram_unusual").as_bool(), c.ram_unusual) << c.ram_now;
  }
}

// With no history the current value stands in as the usual one, so the distance is zero and
// neither CPU nor RAM can be flagged, however high. Disk busy time is flagged all the same,
// because its limit is a fixed 70 and not a distance from the median. The CPU value 97.25 is an
// exact tie in binary and rounds to the even digit, 97.2.
TEST(CompareBaseline, NoRowsMeansUsualIsNow) {
  Sample s = sample(T2330, 97.25);
  s.ram_percent = 99;
  s.disk_util = 80;
  auto j = compare_baseline([](double) { return std::vector<RollupMinute>{}; }, s);
  EXPECT_EQ(j.at("samples_kept").as_int64(), 0);
  EXPECT_EQ(j.at("cpu_usual").as_double(), 97.2);
  EXPECT_FALSE(j.at("cpu_unusual").as_bool());
  EXPECT_FALSE(j.at("ram_unusual").as_bool());
  EXPECT_EQ(j.at("disk_busy_usual").as_double(), 80.0);
  EXPECT_TRUE(j.at("disk_busy_unusual").as_bool());
  EXPECT_TRUE(j.at("usual_hot_processes").as_array().empty());
}

// A measure stored as NULL reads as NaN: it is no value, so it neither
// counts towards the four same-hour values nor moves a median.
TEST(CompareBaseline, MissingMeasuresAreSkipped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<RollupMinute> rows;
  for (int d = 1; d <= 3; ++d) rows.push_back(row(T2330 - d * DAY, 30));
  // This row brings the same-hour rows to four while the CPU and RAM values stay at three. The
  // minimum of four is therefore tested per measure, on values, and not on the reported row count.
  rows.push_back(row(T2330 - 4 * DAY, nan, nan));  // same hour, but no CPU
  for (int i = 0; i < 3; ++i) rows.push_back(row(T2330 - 3 * 3600 - i, 90));
  rows.push_back(row(nan, 1000));  // no time: in no hour, still a value
  auto j = compare_baseline([&](double) { return rows; }, sample(T2330, 10));
  EXPECT_EQ(j.at("same_hour_samples").as_int64(), 4);
  // Three same-hour CPU values are too few: all 7 values (30 30 30 90 90 90
  // 1000) give 90.
  EXPECT_EQ(j.at("cpu_usual").as_double(), 90.0);
  // RAM: 3 same-hour values, so all 7 rows that have one (each 40).
  EXPECT_EQ(j.at("ram_usual").as_double(), 40.0);

  // A row exists but holds no CPU value, so the result is the same as with an empty history for
  // that measure.
  std::vector<RollupMinute> none{row(T2330 - DAY, nan)};
  auto k = compare_baseline([&](double) { return none; }, sample(T2330, 12.5));
  EXPECT_EQ(k.at("cpu_usual").as_double(), 12.5);  // no value anywhere: the current one
}

// In the first case both rates are 157286400 bytes per second, which busy_percent would turn into
// 100, yet the answer stays 0. The flag turns on at 70: 69.96 is shown as 70.0 but is not flagged,
// while 70.0 is.
TEST(CompareBaseline, DiskBusyIsTheSamplesBusyTime) {
  // The usual value is the median of the stored busy times, so "now" is the
  // same measure: throughput alone does not make the disk look busy.
  struct Case {
    double util, read_bps, write_bps;
    double busy_now;
    bool unusual;
  } cases[] = {
      {0.0, 157286400.0, 157286400.0, 0.0, false},
      {72.35, 0.0, 0.0, 72.3, true},    // 72.35 is just below the half in binary
      {69.96, 0.0, 0.0, 70.0, false},   // the flag looks at the unrounded value
      {70.0, 0.0, 0.0, 70.0, true},
  };
  std::vector<RollupMinute> rows;
  for (int d = 1; d <= 5; ++d) rows.push_back(row(T2330 - d * DAY, 10, 40, 50, 12.0));
  for (const auto& c : cases) {
    Sample s = sample(T2330, 10);
    s.disk_util = c.util;
    s.disk_read_bps = c.read_bps;
    s.disk_write_bps = c.write_bps;
    auto j = compare_baseline([&](double) { return rows; }, s);
    EXPECT_EQ(j.at("disk_busy_now").as_double(), c.busy_now) << c.util;
    EXPECT_EQ(j.at("disk_busy_unusual").as_bool(), c.unusual) << c.util;
    EXPECT_EQ(j.at("disk_busy_usual").as_double(), 12.0);
  }
}

TEST(CompareBaseline, UtcHourWhateverTheLocalZone) {
  // The C library reads TZ again on tzset; without that call a local time conversion may keep
  // using the earlier zone. In this zone, 5:30 ahead of UTC, T2330 is 05:00 on the next day.
  vexmoor::platform::set_env("TZ", "Asia/Kolkata");
  ::tzset();
  std::vector<RollupMinute> rows;
  // 23:00..23:59 UTC on earlier days count; 22:59 and 00:00 do not.
  for (double off : {-1800.0, 1799.0, 0.0, 100.0}) rows.push_back(row(T2330 - DAY + off, 10));
  // These two rows lie one second outside either end of the hour, at 22:59:59 and 00:00:00, and
  // carry 90 so that they differ from the rows that count.
  rows.push_back(row(T2330 - DAY - 1801, 90));
  rows.push_back(row(T2330 - DAY + 1800, 90));
  auto j = compare_baseline([&](double) { return rows; }, sample(T2330, 10));
  // The environment belongs to the whole process, so the zone is cleared and read again before
  // other tests run.
  vexmoor::platform::unset_env("TZ");
  ::tzset();
  EXPECT_EQ(j.at("same_hour_samples").as_int64(), 4);
  EXPECT_EQ(j.at("cpu_usual").as_double(), 10.0);
}

// Names are counted over the newest 240 rows, and the eight most frequent are returned. Here c has
// 239 and b has 3, one from the row at -10000 and two from the loop; the differing pids of b do
// not split its count. The empty name is left out, and i is the ninth name, so it is cut.
TEST(CompareBaseline, UsualHotProcessesCountAndOrder) {
  auto top = [](std::initializer_list<const char*> names) {
    std::vector<TopProcess> a;
    for (const char* n : names) a.push_back(TopProcess{1, n, 0.0, 0});
    return a;
  };
  std::vector<RollupMinute> rows;
  // Oldest rows beyond the newest 240 are not counted.
  for (int i = 0; i < 5; ++i) rows.push_back(row(T2330 - 20000 + i, 1, 1, 1, 1, top({"old"})));
  // Together with the 239 rows of the loop below this is the 240th newest row, the last one that
  // counts. With 5 occurrences, the rows before it would put old ahead of b.
  rows.push_back(row(T2330 - 10000, 1, 1, 1, 1, top({"b", "a", "", "a"})));
  for (int i = 0; i < 239; ++i) {
    std::vector<TopProcess> t = top({"c"});
    if (i < 2) t.push_back(TopProcess{0, "b", 0.0, 0});
    rows.push_back(row(T2330 - 9000 + i, 1, 1, 1, 1, t));
  }
  for (const char* n : {"d", "e", "f", "g", "h", "i"}) rows.back().top.push_back(TopProcess{0, n, 0.0, 0});
  auto j = compare_baseline([&](double) { return rows; }, sample(T2330));
  EXPECT_EQ(dump_json(j.at("usual_hot_processes")),
            "[\"c\",\"b\",\"a\",\"d\",\"e\",\"f\",\"g\",\"h\"]");
}

}  // namespace
}  // namespace vexmoor::collector
