// The cost of the typed action result at the edges (to and from its JSON
// form) and of the check that a pid still holds the proposed process, which
// every fix aimed at a pid now pays before it acts.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "vexmoor/actions/executor.hpp"

extern char** environ;

namespace {

using vexmoor::actions::ActionResult;
using vexmoor::actions::ActionStatus;

ActionResult command_result() {
  ActionResult r = ActionResult::make(ActionStatus::ok, "hello", "Depends on the command.");
  r.command = "echo hello";
  r.returncode = 0;
  r.log_id = "0123456789ab";
  r.extras["lesson_applied"] = true;
  return r;
}

void BM_ActionResultToJson(benchmark::State& state) {
  const ActionResult r = command_result();
  for (auto _ : state) benchmark::DoNotOptimize(r.to_json());
}
BENCHMARK(BM_ActionResultToJson);

void BM_ActionResultFromJson(benchmark::State& state) {
  const boost::json::object o = command_result().to_json();
  for (auto _ : state) benchmark::DoNotOptimize(ActionResult::from_json(o));
}
BENCHMARK(BM_ActionResultFromJson);

void BM_LiveIdentity(benchmark::State& state) {
  const std::int64_t self = ::getpid();
  for (auto _ : state) benchmark::DoNotOptimize(vexmoor::actions::live_identity(self));
}
BENCHMARK(BM_LiveIdentity)->Unit(benchmark::kMicrosecond);

// set_priority on a sleeping child: the argument, deny and identity checks
// and one setpriority per thread.
void BM_ExecuteSetPriority(benchmark::State& state) {
  pid_t child = -1;
  char sleep[] = "/bin/sleep", secs[] = "600";
  char* argv[] = {sleep, secs, nullptr};
  if (::posix_spawn(&child, sleep, nullptr, nullptr, argv, environ) != 0) {
    state.SkipWithError("cannot start sleep");
    return;
  }
  for (int i = 0; i < 200 && vexmoor::actions::process_name(child) != "sleep"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const boost::json::object args{{"pid", child}, {"name", "sleep"}};
  for (auto _ : state) {
    ActionResult r = vexmoor::actions::execute("set_priority", args);
    if (!r.ok()) state.SkipWithError(r.detail_text().c_str());
    benchmark::DoNotOptimize(r);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_ExecuteSetPriority)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
