// A burst of 10,000 card saves written through to the activity cloud (the
// loopback stand-in of tests/support/fake_cloud_server.hpp): every change
// kept in the outbox and delivered. Reports changes per second (from the
// first save to the last record landing), the saves' own rate, how long
// delivery lagged behind the last save, and the peak thread count of the
// process while it ran, which must not grow with the burst.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/fake_cloud_server.hpp"
#include "support/jwt_signer.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/activity/zorbel.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/store/store.hpp"

namespace {

using namespace vexmoor;

int thread_count() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

class Quiet : public collector::Collector {
 public:
  Sample take() override { return Sample{}; }
};

void BM_CardSavesWrittenThrough(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testing::FakeCloudServer cloud;
  testing::TestRsaKey key("bench");
  const std::string token = testing::sign_rs256(key, json::object{{"sub", "uid-bench"}});
  int peak = 0;
  double total_s = 0, save_s = 0, drain_s = 0;
  std::int64_t changes = 0;
  for (auto _ : state) {
    testing::TempDir dir("vx-mirror-bench");
    asio::io_context loop;
    asio::thread_pool pool(2);
    auto db = std::make_shared<Store>(dir.path() / "boot.db");
    RuntimeOptions o;
    o.collector = std::make_shared<Quiet>();
    o.session_locked = [] { return false; };
    Runtime* self = nullptr;
    auto client = std::make_shared<activity::CloudActivityClient>(
        cloud.base_url(), [&] { return self ? self->identity().id_token : std::string(); });
    o.activity = std::make_shared<activity::ZorbelActivity>(
        client, [&] { return self ? self->identity().uid : std::string(); });
    auto rt = std::make_unique<Runtime>(loop, pool.get_executor(), db, std::move(o));
    self = rt.get();
    rt->users().remember_user(auth::AuthUser{"uid-bench", "b@example.com", "Bench"}, token);
    const std::size_t before = cloud.put_count();

    std::atomic<bool> watching{true};
    std::atomic<int> seen_peak{0};
    std::thread watcher([&] {
      while (watching) {
        seen_peak = std::max(seen_peak.load(), thread_count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      Incident c;
      c.id = "card-" + std::to_string(i);
      c.created_at = unix_now();
      c.summary = "Looking into it…";
      db->create_incident(c);
    }
    auto saved = std::chrono::steady_clock::now();
    while (cloud.put_count() < before + static_cast<std::size_t>(n))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t1 = std::chrono::steady_clock::now();
    watching = false;
    watcher.join();
    total_s += std::chrono::duration<double>(t1 - t0).count();
    save_s += std::chrono::duration<double>(saved - t0).count();
    drain_s += std::chrono::duration<double>(t1 - saved).count();
    changes += n;
    // The watcher itself is one of the threads counted.
    peak = std::max(peak, seen_peak.load() - 1);
    state.counters["delivery_threads"] = rt->mirror().threads_started();
    rt.reset();
    pool.join();
  }
  state.counters["changes_per_s"] = changes / total_s;
  state.counters["peak_threads"] = peak;
  // The saves' own commits set the pace; what is left after the burst:
  state.counters["saves_per_s"] = changes / save_s;
  state.counters["drain_after_burst_ms"] = drain_s * 1000;
}
BENCHMARK(BM_CardSavesWrittenThrough)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
