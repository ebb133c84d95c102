// A streamed desk turn: the time from the model's first reply token to the
// first reply piece the investigator hands on (what the board turns into its
// first "delta"). Target: at most 60 ms.
//
// A loopback server answers as a streaming chat-completions server: the
// output tool's first argument bytes (the reply's first words) go out after
// a fixed pause, the rest after a second pause, then "[DONE]". The counter
// `first_piece_ms` is the time from the first reply token leaving the server
// to the first piece reaching the callback (its pauses subtracted).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "../tests/support/loopback_server.hpp"
#include "vexmoor/agent/investigator.hpp"

namespace {

using namespace vexmoor;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto PAUSE = std::chrono::milliseconds(40);

std::string record(const std::string& arguments, bool first, bool last) {
  json::object fn{{"arguments", arguments}};
  if (first) fn["name"] = "final_result";
  json::object call{{"index", 0}, {"function", fn}};
  if (first) {
    call["id"] = "call_0";
    call["type"] = "function";
  }
  json::object choice{{"index", 0}, {"delta", json::object{{"tool_calls", json::array{call}}}}};
  if (last) choice["finish_reason"] = "tool_calls";
  return "data: " + json::serialize(json::object{{"choices", json::array{choice}}}) + "\n\n";
}

class Host : public agent::InvestigatorHost {
 public:
  std::optional<Sample> latest_sample() const override { return std::nullopt; }
  std::optional<Settings> current_settings() const override { return Settings{}; }
  std::optional<Incident> find_incident(const std::string& id) const override {
    Incident i;
    i.id = id;
    return i;
  }
  json::object try_execute(const ProposedAction&, const std::optional<std::string>&,
                           std::string_view, bool, bool) override {
    return json::object{{"status", "ok"}};
  }
  void note_trace(const AgentTrace&) override {}
};

void BM_StreamedDeskFirstPiece(benchmark::State& state) {
  std::mutex mu;
  Clock::time_point answered;
  vexmoor::testing::LoopbackServer server([&](const vexmoor::testing::LoopbackRequest&) {
    {
      std::lock_guard lock(mu);
      answered = Clock::now();
    }
    vexmoor::testing::LoopbackResponse r;
    r.content_type = "text/event-stream";
    r.chunk_delay = PAUSE;
    r.chunks = {record(R"({"reply":"Chrome is the busy one)", true, false),
                record(R"(; I can lower its priority."})", false, true), "data: [DONE]\n\n"};
    return r;
  });
  ::setenv("VEXMOOR_CLOUD_URL", "", 1);
  ::setenv("OPENROUTER_API_KEY", "bench", 1);
  ::setenv("OPENROUTER_BASE_URL", (server.base_url() + "/v1").c_str(), 1);
  Host host;
  agent::Investigator inv(host);
  if (!inv.model_ready()) {
    state.SkipWithError("no model");
    return;
  }
  double total_ms = 0;
  int n = 0;
  for (auto _ : state) {
    asio::io_context io;
    Clock::time_point first{};
    agent::ConverseRequest req;
    req.incident_id = "desk";
    req.user_message = "what is busy?";
    req.on_partial = [&](std::string_view, std::string_view) {
      if (first == Clock::time_point{}) first = Clock::now();
    };
    auto fut = asio::co_spawn(io, inv.converse(req), asio::use_future);
    io.run();
    fut.get();
    Clock::time_point start;
    {
      std::lock_guard lock(mu);
      start = answered + PAUSE;  // the first reply token leaves the server
    }
    total_ms += std::chrono::duration<double, std::milli>(first - start).count();
    ++n;
  }
  state.counters["first_piece_ms"] = total_ms / n;
}
BENCHMARK(BM_StreamedDeskFirstPiece)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
