// The host command runner against a bare spawn of the same shell line: the
// runner's own cost (pipes, poll loop, classification) should stay small next
// to starting /bin/sh.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "vexmoor/terminal/shell.hpp"

extern char** environ;

namespace {

void BM_RunCommandTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vexmoor::terminal::run_command("true");
    if (!r.ok()) state.SkipWithError("run_command failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSpawnShTrue(benchmark::State& state) {
  char sh[] = "/bin/sh", c[] = "-c", cmd[] = "true";
  char* argv[] = {sh, c, cmd, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_BareSpawnShTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunCommandEcho64k(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vexmoor::terminal::run_command("head -c 65536 /dev/zero | tr '\\0' a");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_RunCommandEcho64k)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
