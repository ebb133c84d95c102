// The cost of the fix path that runs on the event loop for every proposed
// fix: consent with its settings and desk-session reads and one durable
// action-log row, and a confirm token's round trip (memory and database);
// and how long the event loop goes unanswered while a slow action (a real
// `sleep` command) runs on a worker thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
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
  args.source = actions::ActionSource::trigger;
  for (auto _ : state) benchmark::DoNotOptimize(b.rt->fixes().try_execute_here(a, args));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryExecuteNeedCard)->Unit(benchmark::kMicrosecond);

void BM_ConfirmTokenRoundTrip(benchmark::State& state) {
  Board b;
  ProposedAction a{.action_id = "stop_service", .args = {{"service", "Spooler"}}, .risk = Risk::deep};
  for (auto _ : state) {
    std::string token = b.rt->confirms().issue(b.rt->current_scope(), a, std::string("card"));
    benchmark::DoNotOptimize(b.rt->confirms().consume(b.rt->current_scope(), token));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfirmTokenRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_MakeConfirmToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(make_confirm_token());
}
BENCHMARK(BM_MakeConfirmToken);

// Runs `sleep 0.2` through try_execute on the loop while a 1 ms ticker on the
// same loop records its worst lateness: the stall the action causes.
void BM_LoopStallDuringASlowCommand(benchmark::State& state) {
  Board b;
  ProposedAction a{.action_id = "run_command",
                   .args = {{"command", "sleep 0.2"}},
                   .risk = Risk::deep};
  TryExecuteArgs args;
  args.source = actions::ActionSource::card_fix;
  args.deep_confirmed = true;
  double worst_ms = 0.0;
  for (auto _ : state) {
    bool done = false;
    double stall_ms = 0.0;
    auto fix = [&]() -> asio::awaitable<void> {
      asio::awaitable<actions::ActionResult> run = b.rt->try_execute(a, args);
      actions::ActionResult r = co_await std::move(run);
      benchmark::DoNotOptimize(r);
      done = true;
    };
    auto ticker = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!done) {
        auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        t.expires_at(due);
        co_await t.async_wait(asio::use_awaitable);
        double late = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - due)
                          .count();
        stall_ms = std::max(stall_ms, late);
      }
    };
    asio::co_spawn(b.loop, ticker(), asio::detached);
    asio::co_spawn(b.loop, fix(), asio::detached);
    b.loop.restart();
    b.loop.run();
    worst_ms = std::max(worst_ms, stall_ms);
  }
  state.counters["worst_loop_stall_ms"] = worst_ms;
}
BENCHMARK(BM_LoopStallDuringASlowCommand)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
