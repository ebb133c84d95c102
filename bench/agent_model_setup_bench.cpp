// The model setup's two costs a user notices:
//  - finding model servers on this machine when nothing listens on any of
//    the five ports (target: at most 400 ms);
//  - a desk call through a user's own server (the choice read from the
//    user's real database and key file at every call) beside the same call
//    through a model given to the investigator directly, against the same
//    loopback server (target: at most 1 ms more per call).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "../tests/support/loopback_server.hpp"
#include "bench_dir.hpp"
#include "vexmoor/agent/investigator.hpp"
#include "vexmoor/agent/model_source.hpp"
#include "vexmoor/runtime/model_setup.hpp"
#include "vexmoor/store/store.hpp"

namespace {

using namespace vexmoor;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Ports bound once and let go: nothing listens there.
std::vector<std::uint16_t> dead_ports(int n) {
  asio::io_context io;
  std::vector<asio::ip::tcp::acceptor> held;
  std::vector<std::uint16_t> out;
  for (int i = 0; i < n; ++i) {
    held.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    out.push_back(held.back().local_endpoint().port());
  }
  return out;
}

void BM_FindServersNothingListening(benchmark::State& state) {
  const auto ports = dead_ports(5);
  double worst_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto found = agent::find_local_servers(ports);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    worst_ms = std::max(worst_ms, ms);
    benchmark::DoNotOptimize(found);
  }
  state.counters["worst_ms"] = worst_ms;
  state.counters["target_ms"] = 400;
}
BENCHMARK(BM_FindServersNothingListening)->Unit(benchmark::kMillisecond)->Iterations(20);

const char* ANSWER = R"({"id":"b","object":"chat.completion","created":0,"model":"bench",
"choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":null,
"tool_calls":[{"id":"c0","type":"function","function":{"name":"final_result",
"arguments":"{\"reply\":\"Nothing is busy.\"}"}}]}}],
"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";

class Host : public agent::InvestigatorHost {
 public:
  std::optional<Sample> latest_sample() const override { return std::nullopt; }
  std::optional<Settings> current_settings() const override { return Settings{}; }
  std::optional<Incident> find_incident(const std::string& id) const override {
    Incident card;
    card.id = id;
    card.fingerprint = "agent:desk";
    card.trigger_kind = "desk";
    return card;
  }
  json::object try_execute(const ProposedAction&, const std::optional<std::string>&,
                           std::string_view, bool, bool) override {
    return json::object{{"status", "ok"}};
  }
  void note_trace(const AgentTrace&) override {}
  asio::any_io_executor blocking_executor() const override { return pool.get_executor(); }
  std::optional<agent::ModelConfig> current_model() const override {
    if (!setup) return std::nullopt;
    return setup->current(db);
  }
  mutable asio::thread_pool pool{2};
  ModelSetup* setup = nullptr;
  std::shared_ptr<Store> db;
};

double converse_ms(agent::Investigator& inv) {
  asio::io_context io;
  agent::ConverseRequest req;
  req.incident_id = "desk";
  req.user_message = "what is busy?";
  const auto t0 = Clock::now();
  auto fut = asio::co_spawn(io, inv.converse(req), asio::use_future);
  io.run();
  AgentOutput out = fut.get();
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// arg 0: the model given directly; 1: the user's own server as chosen.
void BM_DeskCall(benchmark::State& state) {
  vexmoor::testing::LoopbackServer server(
      [](const vexmoor::testing::LoopbackRequest&) { return vexmoor::testing::LoopbackResponse::json(ANSWER); });
  const std::string base = server.base_url() + "/v1";
  Host host;
  std::unique_ptr<ModelSetup> setup;
  std::unique_ptr<agent::Investigator> inv;
  if (state.range(0) == 0) {
    agent::ModelConfig c;
    c.source = "server";
    c.base_url = base;
    c.model = "bench-model";
    c.api_key = "sk-bench-key-0000";
    auto model = agent::_build_model(c, host, host.pool.get_executor());
    inv = std::make_unique<agent::Investigator>(host, agent::make_model_agent(host, model),
                                                std::nullopt);
  } else {
    host.db = std::make_shared<Store>(bench::bench_dir("vx-model-setup") / "users" / "b" / "app.db");
    setup = std::make_unique<ModelSetup>(agent::EnvModel{}, false, false);
    ModelIn in;
    in.source = "server";
    in.base_url = base;
    in.model = "bench-model";
    in.api_key = "sk-bench-key-0000";
    setup->put(host.db, in);
    host.setup = setup.get();
    inv = std::make_unique<agent::Investigator>(host);
  }
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    total += converse_ms(*inv);
    ++n;
  }
  state.counters["ms_per_call"] = n ? total / static_cast<double>(n) : 0;
  state.SetLabel(state.range(0) == 0 ? "model given directly" : "user's own server as chosen");
}
BENCHMARK(BM_DeskCall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
BENCHMARK_MAIN();
