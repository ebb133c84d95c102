// The protected set each fix and each local diagnosis reads: the board's own
// ids plus the system's (a walk of /proc for the kernel's threads), and the
// per-name tests of the deny rules on a typical process list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vexmoor/actions/deny.hpp"
#include "vexmoor/platform/protected.hpp"

namespace {

void BM_ProtectedPids(benchmark::State& state) {
  for (auto _ : state) {
    auto ids = vexmoor::actions::protected_pids();
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_ProtectedPids)->Unit(benchmark::kMicrosecond);

// The system's share alone: the walk of /proc.
void BM_SystemProtectedPids(benchmark::State& state) {
  for (auto _ : state) {
    auto ids = vexmoor::platform::system_protected_pids();
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_SystemProtectedPids)->Unit(benchmark::kMicrosecond);

void BM_SystemNameChecks(benchmark::State& state) {
  const std::vector<std::string> names{"firefox-esr", "gnome-shell", "Xorg", "python3", "clamd",
                                       "systemd-journal", "code", "pipewire", "cc1plus", "bash",
                                       "node", "sshd"};
  for (auto _ : state) {
    int hits = 0;
    for (const std::string& n : names)
      hits += vexmoor::actions::is_system_process(n) + vexmoor::actions::is_security_process(n);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_SystemNameChecks);

}  // namespace

BENCHMARK_MAIN();
