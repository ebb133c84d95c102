// Text rules of the desk over large host outputs: the error key of a failure
// whose detail is a whole command output, and the reply filter over a long
// reply with pasted tables.
#include <benchmark/benchmark.h>

#include <string>

#include "vexmoor/agent/desk.hpp"
#include "vexmoor/agent/memory.hpp"

namespace {

std::string host_output(std::size_t bytes) {
  std::string out;
  const std::string line =
      "Access is denied (PID 4312) at C:\\Windows\\Temp\\x.log error 0x80070005 code 98765 "
      "/usr/lib/x86_64/libfoo.so pid:  12  \t\n";
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

void BM_error_key(benchmark::State& state) {
  const std::string detail = host_output(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vexmoor::agent::error_key(detail));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_error_key)->Arg(200)->Arg(64 << 10)->Arg(1 << 20);

void BM_sanitize_desk_reply(benchmark::State& state) {
  std::string reply;
  while (reply.size() < static_cast<std::size_t>(state.range(0))) {
    reply += "I paused the indexer for you.\n\n";
    reply += "Name    Id\n----    --\nSearchIndexer 4312\n\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(vexmoor::agent::sanitize_desk_reply(reply));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_sanitize_desk_reply)->Arg(4 << 10)->Arg(1 << 20);

// Worst case for the paragraph split: long blank runs that never reach a
// second line break.
void BM_sanitize_blank_runs(benchmark::State& state) {
  std::string reply;
  while (reply.size() < static_cast<std::size_t>(state.range(0)))
    reply += "x\n" + std::string(4000, ' ');
  for (auto _ : state) benchmark::DoNotOptimize(vexmoor::agent::sanitize_desk_reply(reply));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_sanitize_blank_runs)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
