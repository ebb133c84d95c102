// The native sampler on whichever system the tests run: the kernel's texts
// on Linux, the system counters on Windows (under Wine in CI).
#include <gtest/gtest.h>

#include <algorithm>

#include "vexmoor/collector/sampler.hpp"
#include "vexmoor/collector/sampler_backends.hpp"
#include "vexmoor/platform/machine_counters.hpp"

namespace vexmoor::collector {
namespace {

TEST(NativeSampler, ReadsTheSystemsOwnStatistics) {
  const bool counters = platform::machine_counters_native();
  Sampler s;
  EXPECT_EQ(s.source(), counters ? "system counters" : "kernel statistics");
  // The other way does not work here: it throws instead of reading zeros.
  if (counters) EXPECT_THROW(kernel_text_backend(), std::runtime_error);
  else EXPECT_THROW(counter_backend(), std::runtime_error);

  Sample a = s.take();
  EXPECT_GT(a.ram_total_bytes, 0);
  EXPECT_GT(a.ram_used_bytes, 0);
  EXPECT_GT(a.ram_percent, 0.0);
  EXPECT_LE(a.ram_percent, 100.0);
  EXPECT_GT(a.disk_percent, 0.0);
  EXPECT_LE(a.disk_percent, 100.0);
  EXPECT_GE(a.cpu, 0.0);
  EXPECT_LE(a.cpu, 100.0);
  EXPECT_GE(a.idle_seconds, 0.0);
  ASSERT_FALSE(a.processes.empty());
  EXPECT_LE(a.processes.size(), _TOP_N);
  for (const auto& p : a.processes) {
    EXPECT_GT(p.pid, 0);
    EXPECT_FALSE(p.name.empty()) << p.pid;
    EXPECT_GE(p.cpu, 0.0);
  }
  // This test program holds memory: some process has a resident size.
  EXPECT_TRUE(std::any_of(a.processes.begin(), a.processes.end(),
                          [](const ProcessSnap& p) { return p.rss > 0; }));
  Sample b = s.take();
  EXPECT_GE(b.ts, a.ts);
}

}  // namespace
}  // namespace vexmoor::collector
