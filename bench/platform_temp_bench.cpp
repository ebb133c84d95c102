// Clearing a temporary folder: the cost of looking at every process's open
// files once per clear, and of judging a folder of leftovers that all stay
// (fresh) so each iteration sees the same tree.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_dir.hpp"
#include "vexmoor/platform/temp.hpp"

namespace {

namespace fs = std::filesystem;

void BM_ClearFolderOfFreshEntries(benchmark::State& state) {
  const fs::path dir = vexmoor::bench::bench_dir("vx-temp-bench") / std::to_string(state.range(0));
  fs::create_directories(dir);
  for (int i = 0; i < state.range(0); ++i) {
    fs::create_directories(dir / ("d" + std::to_string(i)));
    std::ofstream(dir / ("d" + std::to_string(i)) / "f") << "x";
    std::ofstream(dir / ("f" + std::to_string(i))) << "x";
  }
  for (auto _ : state) {
    const vexmoor::platform::ClearCount c = vexmoor::platform::clear_folder(dir);
    if (c.removed != 0 || c.skipped != 2 * state.range(0)) state.SkipWithError("entries went");
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(BM_ClearFolderOfFreshEntries)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
