// Board database speed on a real file (SQLite defaults: rollback journal,
// full synchronisation, so every write below is a durable commit).
//
//   ./build/bench/bench_store
//
// The file lives in VEXMOOR_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_dir.hpp"
#include "vexmoor/db/sqlite.hpp"
#include "vexmoor/store/store.hpp"

namespace {

using namespace vexmoor;
namespace fs = std::filesystem;

fs::path bench_dir() { return vexmoor::bench::bench_dir("vx-store-bench"); }

// Builds a card with its text fields, one proposed action and one chat message filled in, so a
// write also pays for turning the lists into JSON. Only id, time and status vary, which keeps the
// row size nearly constant.
Incident sample_card(const std::string& id, double created_at, IncidentStatus status) {
  Incident x;
  x.id = id;
  x.created_at = created_at;
  x.updated_at = created_at;
  x.source = IncidentSource::trigger;
  x.trigger_kind = "cpu_spike";
  x.trigger_detail = "CPU at 97% for 20 s";
  x.fingerprint = "cpu_spike:cc1plus";
  x.status = status;
  x.color = Color::yellow;
  x.summary = "The compiler is keeping the CPU busy";
  x.root_cause = "cc1plus building a large project";
  ProposedAction a;
  a.action_id = "set_priority";
  a.args["pid"] = 4242;
  a.args["level"] = "below_normal";
  a.reason = "known fix";
  x.proposed_actions.push_back(a);
  ChatMessage m;
  m.role = Role::assistant;
  m.content = "cc1plus is using most of the CPU; this looks like your build.";
  x.messages.push_back(m);
  return x;
}

// 10,000 stored cards of which 20 are open, built once and shared.
Store& big_store() {
  // The static is built on the first call and reused by both read benchmarks. They call this
  // before their timed loops, so the build is not measured.
  static std::unique_ptr<Store> store = [] {
    fs::path path = bench_dir() / "big.db";
    // The store is opened first because the insert below is prepared on a second connection to the
    // same file and needs the incidents table to exist.
    auto s = std::make_unique<Store>(path);
    SqliteConnection db(path);
    // One transaction around all the inserts means one durable commit instead of 10,000.
    SqliteTransaction tx(db);
    // Twenty columns but fourteen parameters: the rest are constants in the SQL. bind_all passes
    // its values by position, so its order must follow ?1 to ?14; for example ?13 is the actions
    // JSON and ?14 the messages JSON.
    auto st = db.prepare(
        "INSERT INTO incidents (id, created_at, updated_at, source, trigger_kind, "
        "trigger_detail, fingerprint, status, color, summary, severity, root_cause, "
        "is_likely_work, question_if_unsure, question_answered, proposed_actions_json, "
        "primary_process, primary_pid, messages_json, diagnosis_json) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0, NULL, 0, ?13, 'cc1plus', 4242, ?14, NULL)");
    for (int i = 0; i < 10000; ++i) {
      // Creation times are one second apart, so no two cards tie. The remainder is 7 for i = 7,
      // 507, ... 9507, which makes 20 open cards spread evenly through the table.
      Incident x = sample_card("card" + std::to_string(i), 1.7e9 + i,
                               i % 500 == 7 ? IncidentStatus::open : IncidentStatus::resolved);
      st.bind_all(x.id, x.created_at, x.updated_at, word(x.source), x.trigger_kind,
                  x.trigger_detail, x.fingerprint, word(x.status), word(x.color), x.summary,
                  x.severity, x.root_cause, dump_json_ascii(to_json(x.proposed_actions)),
                  dump_json_ascii(to_json(x.messages)));
      st.run();
      // The statement has to be reset before the next round can bind new values to it.
      st.reset();
    }
    tx.commit();
    return s;
  }();
  return *store;
}

void BM_save_incident(benchmark::State& state) {
  // Each write benchmark has a file of its own, so rows written by one do not slow another.
  Store store(bench_dir() / "save.db");
  Incident x = sample_card("save00000000", 1.7e9, IncidentStatus::open);
  int i = 0;
  for (auto _ : state) {
    // Ids run from save0 to save999 and then repeat: i = 1000 gives save0 again. Long runs
    // therefore save over known ids instead of growing the table without end.
    x.id = "save" + std::to_string(i++ % 1000);
    store.save_incident(x);
  }
  state.SetItemsProcessed(state.iterations());
}
// A durable commit spends much of its time waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_save_incident)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_log_action(benchmark::State& state) {
  Store store(bench_dir() / "log.db");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        store.log_action("set_priority", ActionSource::trigger, ActionStatus::ok, std::string("card1"), "lowered"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_action)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_insert_rollup(benchmark::State& state) {
  Store store(bench_dir() / "rollup.db");
  RollupMinute m{1.7e9, 12.5, 40.0, 6e9, 55.0, 1e5, 2e5, 3.0, {}};
  for (int p = 0; p < 5; ++p) m.top.push_back(TopProcess{p, "proc", 5.0, 0});
  for (auto _ : state) {
    store.insert_rollup(m);
    // Moves on by one minute, so each insert in the loop carries a new timestamp: 1.7e9, then
    // 1.7e9 + 60.
    m.ts += 60;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_insert_rollup)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_open_incidents(benchmark::State& state) {
  Store& store = big_store();
  std::size_t n = 0;
  for (auto _ : state) {
    auto v = store.open_incidents();
    n = v.size();
    benchmark::DoNotOptimize(v);
  }
  // Checked once after the loop, outside the timing. Another count means the shared database or
  // the query changed and the timing is no longer comparable.
  if (n != 20) state.SkipWithError("expected 20 open cards");
  state.counters["cards"] = static_cast<double>(n);
}
BENCHMARK(BM_open_incidents)->Unit(benchmark::kMicrosecond);

void BM_list_incidents(benchmark::State& state) {
  Store& store = big_store();
  std::size_t n = 0;
  for (auto _ : state) {
    auto v = store.list_incidents();
    n = v.size();
    benchmark::DoNotOptimize(v);
  }
  // Called without arguments, the list is expected to give 80 of the 10,000 cards, so this
  // measures one limited page and not a read of the whole table.
  if (n != 80) state.SkipWithError("expected 80 cards");
  state.counters["cards"] = static_cast<double>(n);
}
BENCHMARK(BM_list_incidents)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
