/*
 * Checks the arithmetic that turns growing disk counters into rates and a busy percentage.
 * throughput compares a reading with the previous one and returns the new reading as the prev for
 * the next call; busy_ms extracts the busy milliseconds from either a JSON object or DiskTimes,
 * and busy_percent settles one figure from busy time and rates.
 */
#include "vexmoor/collector/disk_io.hpp"

#include <gtest/gtest.h>

namespace vexmoor::collector {
namespace {

TEST(Throughput, NoPreviousReadingGivesZerosAndTheNewReading) {
  auto t = throughput(std::nullopt, 100.0, 5000, 7000, 40);
  EXPECT_EQ(t.read_bps, 0.0);
  EXPECT_EQ(t.write_bps, 0.0);
  EXPECT_EQ(t.busy_percent, 0.0);
  EXPECT_EQ(t.prev, (DiskPrev{100.0, 5000, 7000, 40}));
}

struct ThroughputCase {
  const char* name;
  DiskPrev prev;
  double ts;
  std::int64_t read, write, busy;
  double read_bps, write_bps, busy_pct;
};

class ThroughputTable : public ::testing::TestWithParam<ThroughputCase> {};

TEST_P(ThroughputTable, Rates) {
  const auto& c = GetParam();
  auto t = throughput(c.prev, c.ts, c.read, c.write, c.busy);
  EXPECT_DOUBLE_EQ(t.read_bps, c.read_bps) << c.name;
  EXPECT_DOUBLE_EQ(t.write_bps, c.write_bps) << c.name;
  EXPECT_DOUBLE_EQ(t.busy_percent, c.busy_pct) << c.name;
  // The new reading is handed on even when the counters went down, so the next call measures from
  // the lower values.
  EXPECT_EQ(t.prev, (DiskPrev{c.ts, c.read, c.write, c.busy})) << c.name;
}

// In the first case (5000 - 1000) / 2 s is 2000 bytes per second, and 500 ms busy out of 2000 ms
// is 25 percent. An elapsed time of zero or less counts as a microsecond, which avoids a division
// by zero. Tests are named by index because gtest names cannot contain the spaces of the
// descriptions.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThroughputTable,
    ::testing::Values(
        ThroughputCase{"two seconds", {10.0, 1000, 2000, 100}, 12.0, 5000, 2000, 600, 2000.0, 0.0,
                       25.0},
        ThroughputCase{"counters went down", {10.0, 9000, 9000, 900}, 11.0, 1000, 2000, 100, 0.0,
                       0.0, 0.0},
        ThroughputCase{"same timestamp divides by a microsecond", {10.0, 0, 0, 0}, 10.0, 1, 2, 0,
                       1.0 / 0.000001, 2.0 / 0.000001, 0.0},
        ThroughputCase{"earlier timestamp also", {10.0, 0, 0, 0}, 9.0, 3, 0, 0, 3.0 / 0.000001,
                       0.0, 0.0},
        ThroughputCase{"busy clamps at 100", {10.0, 0, 0, 0}, 11.0, 0, 0, 5000, 0.0, 0.0, 100.0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct BusyCase {
  double util, r, w, expect;
};

// A busy time above 1.0 is used as it is, up to 100. Otherwise the rates decide, with 157286400
// bytes per second as 100 percent: a quarter of that gives 25. In the last case 0.5 is not used,
// and the result is 0.
TEST(BusyPercent, Table) {
  const BusyCase cases[] = {
      {1.0, 157286400.0 / 2, 0, 50.0},     // exactly 1.0 takes the throughput path
      {1.5, 157286400.0, 157286400.0, 1.5},  // above 1.0 the busy time wins
      {250.0, 0, 0, 100.0},                 // capped
      {0, 0, 0, 0.0},
      {0, 157286400.0, 157286400.0, 100.0},
      {0, -5000, 157286400.0 / 4, 25.0},  // negative rates are not counted
      {0.5, 0, -1, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(busy_percent(c.util, c.r, c.w), c.expect)
        << c.util << " " << c.r << " " << c.w;
}

// A busy time of 0 is a valid reading and must not trigger the fallback to read plus write time.
// Only a missing or null one does: 30 + 40 is 70. Fractions are cut, so 12.9 gives 12, and values
// that are not numbers add nothing.
TEST(BusyMs, BusyTimeWinsEvenWhenZero) {
  EXPECT_EQ(busy_ms(json::object{{"busy_time", 0}, {"read_time", 30}, {"write_time", 40}}), 0);
  EXPECT_EQ(busy_ms(json::object{{"busy_time", 12.9}, {"read_time", 30}}), 12);
  EXPECT_EQ(busy_ms(json::object{{"read_time", 30}, {"write_time", 40}}), 70);
  EXPECT_EQ(busy_ms(json::object{{"busy_time", nullptr}, {"read_time", 5}}), 5);
  EXPECT_EQ(busy_ms(json::object{{"read_time", "x"}, {"write_time", json::array{1}}}), 0);
  EXPECT_EQ(busy_ms(json::object{}), 0);
  EXPECT_EQ(busy_ms(DiskTimes{0.0, 30, 40}), 0);
  EXPECT_EQ(busy_ms(DiskTimes{std::nullopt, 30, 40}), 70);
}

}  // namespace
}  // namespace vexmoor::collector
