// Trigger detection and the load trend over a full ring: 240 samples of 12
// processes each, loaded so that every test runs its whole course.
#include <benchmark/benchmark.h>

#include <random>

#include "vexmoor/collector/triggers.hpp"

using namespace vexmoor;
using namespace vexmoor::collector;

namespace {

// Fills a ring with synthetic samples, feeds the same samples to a memory tracker, and times the
// detection, watching, trend and heartbeat calls on the result. The fixed seed and start time give
// the same data on each run of a build. Those benchmarks share one const fixture, while the
// tracker benchmark works on its own copy because it changes the tracker.
struct Fixture {
  Ring ring;
  MemoryTracker tracker;
  Fixture() {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> jitter(-5, 5);
    const double t0 = 1'800'000'000.0;
    for (std::size_t i = 0; i < RING_MAX; ++i) {
      Sample s;
      s.ts = t0 + static_cast<double>(i);
      // With 240 samples one second apart, indexes 170 to 239 are late.
      bool late = i >= RING_MAX - 70;  // a spike in the last 70 s
      // Jitter adds at most 5 either way, so the late samples stay at 85 to 95 and the early ones
      // at 15 to 25.
      s.cpu = (late ? 90 : 20) + jitter(rng);
      s.ram_percent = (late ? 88 : 30) + jitter(rng);
      s.disk_util = (late ? 92 : 10) + jitter(rng);
      s.idle_seconds = 2;
      s.ram_total_bytes = 16LL << 30;
      for (int p = 0; p < 12; ++p) {
        ProcessSnap ps;
        ps.pid = 1000 + p;
        ps.name = "process-" + std::to_string(p);
        // Process 0 stays at 95, and the others step down from 11 for p = 1 to 1 for p = 11.
        ps.cpu = p == 0 ? 95 : 12.0 - p;
        ps.rss = (p == 1 ? 3LL << 30 : 200LL << 20) + p;
        ps.status = "running";
        s.processes.push_back(ps);
      }
      // Ids 1003 and 1004 match processes built above; 4242 matches none of them.
      if (i + 1 == RING_MAX) s.hung_pids = {1003, 1004, 4242};
      // Has to come before the push, which moves the sample away.
      tracker.update(s);
      ring.push_back(std::move(s));
    }
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DetectTriggers(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t events = 0;
  for (auto _ : state) {
    auto evs = detect_triggers(f.ring, f.tracker);
    events = evs.size();
    benchmark::DoNotOptimize(evs);
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_DetectTriggers)->Unit(benchmark::kMicrosecond);

// What the board watches, once a tick beside detection: every measure high,
// a process on one core and one holding memory.
void BM_Watching(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t watched = 0;
  for (auto _ : state) {
    auto ws = watching(f.ring, f.tracker);
    watched = ws.size();
    benchmark::DoNotOptimize(ws);
  }
  state.counters["watched"] = static_cast<double>(watched);
}
BENCHMARK(BM_Watching)->Unit(benchmark::kMicrosecond);

void BM_LoadTrend(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(load_trend(f.ring));
}
BENCHMARK(BM_LoadTrend)->Unit(benchmark::kMicrosecond);

void BM_ShouldRunHeartbeat(benchmark::State& state) {
  const auto& f = fixture();
  Sample quiet = f.ring.back();
  for (auto _ : state)
    benchmark::DoNotOptimize(should_run_heartbeat(f.ring, f.tracker, &quiet));
}
BENCHMARK(BM_ShouldRunHeartbeat)->Unit(benchmark::kMicrosecond);

void BM_MemoryTrackerUpdate(benchmark::State& state) {
  // Plain auto drops the const reference and copies, so the updates don't reach the shared
  // fixture.
  auto f = fixture();
  double ts = f.ring.back().ts;
  Sample s = f.ring.back();
  for (auto _ : state) {
    // Moves on one second per pass, the ring's own spacing, so time keeps rising for the tracker.
    s.ts = (ts += 1.0);
    f.tracker.update(s);
  }
}
BENCHMARK(BM_MemoryTrackerUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
