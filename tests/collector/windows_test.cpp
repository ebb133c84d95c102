/*
 * Checks the probes that leave the calling process out of pid lists and hung-window results, then
 * what a Sampler reports from them. The list functions run anywhere with made-up pids. The last
 * two tests split on machine_counters_native(), so where one runs the other is skipped.
 */
#include "vexmoor/collector/windows.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "vexmoor/collector/sampler.hpp"
#include "vexmoor/platform/machine_counters.hpp"

namespace vexmoor::collector {
namespace {

TEST(WindowProbes, OmitCurrentPidKeepsOrder) {
  EXPECT_EQ(omit_current_pid({5, 7, 9, 7}, 7), (std::vector<std::int64_t>{5, 9}));
  EXPECT_EQ(omit_current_pid({5, 9}, 7), (std::vector<std::int64_t>{5, 9}));
  // Without a second argument the pid to drop is the caller's own, so the real getpid() has to be
  // in the input.
  std::int64_t self = ::getpid();
  EXPECT_EQ(omit_current_pid({self, 1}), (std::vector<std::int64_t>{1}));
}

TEST(WindowProbes, HungIdsOnceAndNeverTheBoardsOwn) {
  // Two hung windows of process 7, and windows of the board itself.
  EXPECT_EQ(unique_hung_pids({7, 40, 7, 9, 40}, 40), (std::vector<std::int64_t>{7, 9}));
  std::int64_t self = ::getpid();
  EXPECT_EQ(unique_hung_pids({self, 3, self, 3}), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(unique_hung_pids({}).empty());
}

TEST(WindowProbes, ShouldProbeHung) {
  // Zero and negative ids are turned down as well as the caller's own, here 10; 11 passes.
  EXPECT_FALSE(should_probe_hung(0, 10));
  EXPECT_FALSE(should_probe_hung(-3, 10));
  EXPECT_FALSE(should_probe_hung(10, 10));
  EXPECT_TRUE(should_probe_hung(11, 10));
  EXPECT_FALSE(should_probe_hung(::getpid()));
  EXPECT_EQ(current_process_id(), ::getpid());
}

TEST(WindowProbes, OffWindowsNoIdleTimeAndNoHungWindows) {
  if (platform::machine_counters_native()) GTEST_SKIP() << "Windows has the probes";
  EXPECT_EQ(seconds_since_input(), 0.0);
  EXPECT_TRUE(hung_pids().empty());
  EXPECT_FALSE(system_drive().has_value());
  Sampler s;
  // The second take starts from whatever state the first left in the Sampler, and must still
  // report nothing.
  for (int i = 0; i < 2; ++i) {
    Sample x = s.take();
    EXPECT_EQ(x.idle_seconds, 0.0);
    EXPECT_TRUE(x.hung_pids.empty());
    for (const auto& p : x.processes) EXPECT_FALSE(p.hung);
  }
}

TEST(WindowProbes, OnWindowsTheProbesAnswer) {
  if (!platform::machine_counters_native()) GTEST_SKIP() << "only Windows has the probes";
  EXPECT_GE(seconds_since_input(), 0.0);
  const auto drive = system_drive();
  ASSERT_TRUE(drive.has_value());
  // Letter and colon only, with no trailing backslash.
  EXPECT_EQ(drive->size(), 2u);
  EXPECT_EQ(drive->back(), ':');
  for (auto pid : hung_pids()) EXPECT_NE(pid, current_process_id());
  Sampler s;
  EXPECT_GE(s.take().idle_seconds, 0.0);
}

}  // namespace
}  // namespace vexmoor::collector
