// The cost of the fix path that runs on the event loop for every proposed
// fix: consent with its settings and desk-session reads and one durable
// action-log row, and a confirm token's round trip (memory and database).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "vexmoor/collector/port.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vexmoor;

class Quiet : public collector::Collector {
 public:
  Sample take() override { return Sample{}; }
};

struct Board {
  Board() {
    std::string tmpl = (fs::temp_directory_path() / "vexmoor-bench-exec-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::unsetenv("OPENROUTER_API_KEY");
    ::setenv("VEXMOOR_CLOUD_URL", "", 1);
    db = std::make_shared<Store>(dir / "boot.db");
    RuntimeOptions o;
    o.collector = std::make_shared<Quiet>();
    o.session_locked = [] { return false; };
    rt = std::make_unique<Runtime>(loop, pool.get_executor(), db, std::move(o));
  }
  ~Board() {
    rt.reset();
    pool.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  asio::io_context loop;
  asio::thread_pool pool{1};
  std::shared_ptr<Store> db;
  std::unique_ptr<Runtime> rt;
};

void BM_TryExecuteNeedCard(benchmark::State& state) {
  Board b;
  ProposedAction a{.action_id = "clear_temp"};
  TryExecuteArgs args;
  args.source = "trigger";
  for (auto _ : state) benchmark::DoNotOptimize(b.rt->fixes().try_execute_here(a, args));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryExecuteNeedCard)->Unit(benchmark::kMicrosecond);

void BM_ConfirmTokenRoundTrip(benchmark::State& state) {
  Board b;
  ProposedAction a{.action_id = "stop_service", .args = {{"service", "Spooler"}}, .risk = Risk::deep};
  for (auto _ : state) {
    std::string token = b.rt->issue_confirm(a, std::string("card"));
    benchmark::DoNotOptimize(b.rt->consume_confirm(token));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfirmTokenRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_MakeConfirmToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(make_confirm_token());
}
BENCHMARK(BM_MakeConfirmToken);

}  // namespace

BENCHMARK_MAIN();
