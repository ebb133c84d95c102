// Memory held by the sample ring, the memory tracker and the rollup buffer,
// and resident size over an hour of ticks of the real tick path.
//
//   ./build/bench/bench_runtime_ring_memory
//
// BM_RingFill: heap bytes in use after 240 realistic samples of 12 processes
// (/1: with the Glances collector's sensors, load and swap readings) went
// into a ring, a tracker and a rollup buffer, and again after 3,600 (the
// ring full for an hour). BM_HourOfTicks: a runtime with a collector
// that makes such samples, one live client held and a client that connects
// and leaves every 10 ticks; 3,600 ticks of Runtime::_tick. Reports heap in
// use and VmRSS once the ring is full and after the hour, and the spread of
// both over the hour.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_dir.hpp"
#include "tests/support/runtime_harness.hpp"
#include "vexmoor/collector/baseline.hpp"
#include "vexmoor/collector/triggers.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

namespace {

using namespace vexmoor;

std::int64_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
}

std::int64_t vm_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

// What the native sampler reports on a desktop: the twelve busiest
// processes, a few of them coming and going, names as the kernel keeps them.
class DesktopSamples {
 public:
  // `extra`: the readings the Glances collector adds (sensors, load, swap).
  explicit DesktopSamples(bool extra = false) : extra_(extra) {}
  Sample next() {
    static const char* names[] = {"chrome",        "code",         "Xorg",     "gnome-shell",
                                  "pipewire",      "firefox",      "Isolated Web Co",
                                  "kworker/u32:2", "systemd",      "dbus-daemon",
                                  "tracker-miner-f", "gnome-terminal-", "cc1plus", "ninja",
                                  "Web Content",   "node"};
    constexpr int kNames = sizeof names / sizeof names[0];
    Sample s;
    s.ts = 1.8e9 + static_cast<double>(n_);
    s.cpu = 10.0 + static_cast<double>(n_ * 7 % 50);
    s.ram_percent = 40.0 + static_cast<double>(n_ % 13);
    s.ram_used_bytes = (6LL << 30) + n_ * 4096;
    s.ram_total_bytes = 16LL << 30;
    s.disk_percent = 71.25;
    s.disk_read_bps = 1.5e6 + static_cast<double>(n_ % 17) * 1000.0;
    s.disk_write_bps = 3.2e5;
    s.disk_util = 4.0 + static_cast<double>(n_ % 5);
    s.idle_seconds = static_cast<double>(n_ % 90);
    s.processes.reserve(12);
    for (int i = 0; i < 12; ++i) {
      // Every 30 s one of the slots is taken by a new process.
      std::int64_t gen = (n_ / 30 + i) % 7 == 0 ? n_ / 30 : 0;
      int name = (i + static_cast<int>(gen)) % kNames;
      s.processes.push_back(ProcessSnap{.pid = 1000 + i * 37 + gen * 1000,
                                        .name = names[name],
                                        .cpu = 30.0 - i * 2.5 + static_cast<double>(n_ % 3),
                                        .rss = (150LL + 40 * i) << 20,
                                        .status = i == 0 ? "running" : "sleeping"});
    }
    if (extra_) {
      json::array sensors;
      static const char* labels[] = {"Package id 0", "Core 0", "Core 1", "Core 2", "Core 3",
                                     "acpitz 1",     "nvme Composite", "iwlwifi_1", "BAT BAT0"};
      for (const char* l : labels)
        sensors.push_back(json::object{{"label", l},
                                       {"type", "temperature_core"},
                                       {"unit", "C"},
                                       {"value", 40 + n_ % 20}});
      s.extra["sensors"] = std::move(sensors);
      s.extra["load"] = json::object{
          {"min1", 1.25 + static_cast<double>(n_ % 7) / 10}, {"min5", 1.1}, {"min15", 0.9},
          {"cpucore", 16}};
      s.extra["memswap"] =
          json::object{{"percent", 3.5}, {"used", 300000000 + n_}, {"total", 8589934592LL}};
    }
    ++n_;
    return s;
  }

 private:
  bool extra_;
  std::int64_t n_ = 0;
};

class DesktopCollector : public collector::Collector {
 public:
  Sample take() override { return gen_.next(); }

 private:
  DesktopSamples gen_;
};

void BM_RingFill(benchmark::State& state) {
  std::int64_t at_full = 0, at_hour = 0;
  for (auto _ : state) {
    DesktopSamples gen(state.range(0) != 0);
    std::int64_t before = heap_in_use();
    {
      auto ring = std::make_unique<collector::Ring>();
      auto tracker = std::make_unique<collector::MemoryTracker>();
      auto rollup = std::make_unique<collector::RollupBuffer>(60.0);
      for (int i = 0; i < 3600; ++i) {
        Sample s = gen.next();
        ring->push_back(s);
        while (ring->size() > collector::RING_MAX) ring->pop_front();
        tracker->update(s);
        benchmark::DoNotOptimize(rollup->add(s));
        if (i + 1 == static_cast<int>(collector::RING_MAX)) at_full = heap_in_use() - before;
      }
      at_hour = heap_in_use() - before;
      benchmark::DoNotOptimize(ring.get());
    }
  }
  state.counters["full_kB"] = static_cast<double>(at_full) / 1024.0;
  state.counters["per_sample_B"] = static_cast<double>(at_full) / collector::RING_MAX;
  state.counters["hour_kB"] = static_cast<double>(at_hour) / 1024.0;
}
// 0: the native sampler's samples; 1: with the Glances collector's extra
// readings.
BENCHMARK(BM_RingFill)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HourOfTicks(benchmark::State& state) {
  namespace t = vexmoor::testing;
  for (auto _ : state) {
    asio::io_context loop;
    asio::thread_pool pool(2);
    RuntimeOptions o;
    o.collector = std::make_shared<DesktopCollector>();
    o.session_locked = [] { return false; };
    auto db = std::make_shared<Store>(vexmoor::bench::bench_dir("vx-ring-memory") / "boot.db");
    auto rt = std::make_unique<Runtime>(loop, pool.get_executor(), db, std::move(o));
    auto held = std::make_shared<t::MemorySocket>(loop);
    t::run_on(loop, rt->register_client(held));
    std::shared_ptr<t::MemorySocket> passing;
    std::int64_t heap_full = 0, rss_full = 0, heap_lo = 0, heap_hi = 0, rss_lo = 0, rss_hi = 0;
    for (int i = 1; i <= 3600; ++i) {
      if (i % 10 == 0) {
        passing = std::make_shared<t::MemorySocket>(loop);
        t::run_on(loop, rt->register_client(passing));
      }
      t::run_on(loop, rt->sampling().tick());
      while (!rt->live().idle()) {
        loop.restart();
        loop.run_one();
      }
      held->sent.clear();
      if (passing && i % 10 == 2) {
        rt->live().drop(passing);
        passing.reset();
      }
      if (i >= static_cast<int>(collector::RING_MAX) && i % 60 == 0) {
        std::int64_t h = heap_in_use(), r = vm_rss_kb();
        if (heap_full == 0) {
          heap_full = heap_lo = heap_hi = h;
          rss_full = rss_lo = rss_hi = r;
        }
        heap_lo = std::min(heap_lo, h);
        heap_hi = std::max(heap_hi, h);
        rss_lo = std::min(rss_lo, r);
        rss_hi = std::max(rss_hi, r);
      }
    }
    state.counters["heap_full_kB"] = static_cast<double>(heap_full) / 1024.0;
    state.counters["heap_hour_kB"] = static_cast<double>(heap_in_use()) / 1024.0;
    state.counters["heap_spread_kB"] = static_cast<double>(heap_hi - heap_lo) / 1024.0;
    state.counters["rss_full_kB"] = static_cast<double>(rss_full);
    state.counters["rss_hour_kB"] = static_cast<double>(vm_rss_kb());
    state.counters["rss_spread_kB"] = static_cast<double>(rss_hi - rss_lo);
    rt.reset();
    pool.join();
  }
}
BENCHMARK(BM_HourOfTicks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
