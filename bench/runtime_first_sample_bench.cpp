// Time from start to the first "sample" a live client receives, with the
// native sampler made at start (as the server makes it) and the default wait
// before the first tick.
//
//   ./build/bench/bench_runtime_first_sample
//
// The argument: milliseconds after start at which the client connects.
// first_sample_ms: from just before the collector and runtime are made to the
// first "sample" handed to that client; cpu_interval_ms: the span the first
// CPU reading covers (collector made to first take).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "bench/bench_dir.hpp"
#include "tests/support/runtime_harness.hpp"
#include "vexmoor/collector/sampler.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

namespace {

using namespace vexmoor;
using clk = std::chrono::steady_clock;

// The native sampler, noting when its first take began.
class TimedSampler : public collector::Collector {
 public:
  Sample take() override {
    if (first_take_ == clk::time_point{}) first_take_ = clk::now();
    return inner_.take();
  }
  clk::time_point first_take() const { return first_take_; }

 private:
  collector::Sampler inner_;
  clk::time_point first_take_{};
};

void BM_FirstSample(benchmark::State& state) {
  auto db = std::make_shared<Store>(vexmoor::bench::bench_dir("vx-first-sample") / "board.db");
  double total_ms = 0, worst_ms = 0, interval_ms = 0;
  for (auto _ : state) {
    asio::io_context loop;
    asio::thread_pool pool(1);
    const auto t0 = clk::now();
    auto sampler = std::make_shared<TimedSampler>();
    RuntimeOptions o;
    o.collector = sampler;
    o.session_locked = [] { return false; };
    auto rt = std::make_unique<Runtime>(loop, pool.get_executor(), db, std::move(o));
    rt->start();
    // The page connects a little after start.
    const auto connect_at = t0 + std::chrono::milliseconds(state.range(0));
    while (clk::now() < connect_at) {
      loop.restart();
      loop.run_one_until(connect_at);
    }
    auto client = std::make_shared<vexmoor::testing::MemorySocket>(loop);
    vexmoor::testing::run_on(loop, rt->register_client(client));
    clk::time_point got{};
    while (got == clk::time_point{}) {
      loop.restart();
      loop.run_one_for(std::chrono::milliseconds(5));
      for (const auto& m : client->sent)
        if (m.find("\"type\":\"sample\"") != std::string::npos) got = clk::now();
      if (clk::now() - t0 > std::chrono::seconds(10)) {
        state.SkipWithError("no sample within 10 s");
        break;
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(got - t0).count();
    total_ms += ms;
    worst_ms = std::max(worst_ms, ms);
    interval_ms += std::chrono::duration<double, std::milli>(sampler->first_take() - t0).count();
    vexmoor::testing::run_on(loop, rt->stop());
    rt.reset();
    pool.join();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_sample_ms"] = total_ms / n;
  state.counters["worst_ms"] = worst_ms;
  state.counters["cpu_interval_ms"] = interval_ms / n;
}
BENCHMARK(BM_FirstSample)->Arg(0)->Arg(50)->Arg(150)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
