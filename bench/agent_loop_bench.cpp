// The agent loop's own cost per model round, without a network: building
// the request body (messages, the fourteen tools and the output tool's
// schema) and writing it out, reading the answer, dispatching its calls to
// the real tools over a 12-process snapshot, and appending their results.
// Target: at most 1 ms per round.
//
// One run is two rounds: the model asks for the snapshot, the top
// processes, the disk and the trend at once, then returns its final answer.
#include <benchmark/benchmark.h>

#include <string>

#include "vexmoor/agent/llm/agent.hpp"
#include "vexmoor/agent/tools.hpp"

namespace {

using namespace vexmoor;
namespace asio = boost::asio;
namespace llm = vexmoor::agent::llm;

Sample twelve_process_sample(double ts) {
  Sample s;
  s.ts = ts;
  s.cpu = 91.4;
  s.ram_percent = 72.5;
  s.ram_used_bytes = 11LL << 30;
  s.ram_total_bytes = 16LL << 30;
  s.disk_percent = 61.0;
  s.disk_read_bps = 3.4 * 1048576;
  s.disk_write_bps = 0.5 * 1048576;
  s.disk_util = 12.0;
  const char* names[] = {"chrome.exe", "Code.exe",     "node.exe",  "python.exe",
                         "MsMpEng.exe", "explorer.exe", "Teams.exe", "cl.exe",
                         "link.exe",   "svchost.exe",  "dwm.exe",   "SearchIndexer.exe"};
  for (int i = 0; i < 12; ++i)
    s.processes.push_back(ProcessSnap{4000 + i, names[i], 80.0 / (i + 1),
                                      (400LL + 37 * i) << 20, "running", false});
  return s;
}

class BenchHost : public agent::InvestigatorHost {
 public:
  BenchHost() {
    for (int i = 0; i < 60; ++i) ring_.push_back(twelve_process_sample(1.7e9 + i));
  }
  std::optional<Sample> latest_sample() const override { return ring_.back(); }
  std::optional<Settings> current_settings() const override { return Settings{}; }
  std::optional<Incident> find_incident(const std::string&) const override { return std::nullopt; }
  json::object try_execute(const ProposedAction&, const std::optional<std::string>&,
                           std::string_view, bool, bool) override {
    return json::object{{"status", "ok"}, {"detail", "done"}};
  }
  void note_trace(const AgentTrace&) override {}
  collector::Ring ring() const override { return ring_; }

 private:
  collector::Ring ring_;
};

// Answers from memory, but pays for what the wire would cost: the request
// is written out as JSON text and the answer read from JSON text.
class MemoryModel : public llm::ChatModel {
 public:
  MemoryModel(asio::any_io_executor ex) : ChatModel(options(), std::move(ex)) {}

  asio::awaitable<json::object> complete(json::object body, const http::Headers&) const override {
    std::string wire = json::serialize(prepare(std::move(body)));
    benchmark::DoNotOptimize(wire.data());
    const std::string& text = (turn_++ % 2 == 0) ? calls_ : final_;
    co_return json::parse(text).as_object();
  }

 private:
  static llm::ChatModelOptions options() {
    llm::ChatModelOptions o;
    o.base_url = "http://127.0.0.1:9/v1";  // never contacted
    o.model = "bench/model";
    return o;
  }
  static std::string answer(json::array calls) {
    return json::serialize(json::object{
        {"choices", json::array{json::object{
                        {"index", 0},
                        {"message", json::object{{"role", "assistant"},
                                                 {"content", nullptr},
                                                 {"tool_calls", std::move(calls)}}},
                        {"finish_reason", "tool_calls"}}}},
        {"usage", json::object{{"prompt_tokens", 4000}, {"completion_tokens", 120}}}});
  }
  static json::object call(const char* id, const char* name, std::string args) {
    return json::object{{"id", id},
                        {"type", "function"},
                        {"function", json::object{{"name", name}, {"arguments", args}}}};
  }
  mutable unsigned turn_ = 0;
  std::string calls_ = answer(json::array{call("a", "get_snapshot", "{}"),
                                          call("b", "get_top_processes", "{}"),
                                          call("c", "get_disk", "{}"),
                                          call("d", "get_recent_trend", "{}")});
  std::string final_ = answer(json::array{call(
      "e", "final_result",
      R"({"reply":"Chrome is using most of the CPU.","diagnosis":{"summary":"Chrome is hot","severity":"yellow","root_cause":"a busy tab","proposed_actions":[{"action_id":"set_priority","args":{"pid":4000,"name":"chrome.exe"},"reason":"calm it","risk":"soft"}],"primary_process":"chrome.exe","primary_pid":4000}})")});
};

void BM_agent_round(benchmark::State& state) {
  asio::io_context io{1};
  auto model = std::make_shared<MemoryModel>(io.get_executor());
  llm::AgentOptions o;
  o.instructions = std::string(3000, 'i');  // about the length of the real instructions
  o.toolsets = agent::investigator_toolsets(3);
  llm::Agent agent(model, std::move(o));
  BenchHost host;
  agent::InvestDeps deps;
  deps.runtime = &host;
  deps.source = "trigger";
  int rounds = 0;
  for (auto _ : state) {
    llm::RunResult result;
    asio::co_spawn(io, agent.run(std::string("Source: trigger\nInvestigate."), deps),
                   [&](std::exception_ptr e, llm::RunResult r) {
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                   });
    io.restart();
    io.run();
    rounds += result.stats.rounds;
    benchmark::DoNotOptimize(result);
  }
  // Per round, not per run: shown as seconds per round (e.g. "85u").
  state.counters["rounds_per_run"] =
      benchmark::Counter(rounds, benchmark::Counter::kAvgIterations);
  state.counters["time_per_round"] =
      benchmark::Counter(rounds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_agent_round)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
