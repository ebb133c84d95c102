#include "vexmoor/agent/diagnosis.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "vexmoor/actions/executor.hpp"
#include "vexmoor/platform/words.hpp"

namespace vexmoor::agent {
namespace {

constexpr std::int64_t GB = 1073741824;

ProcessSnap proc(std::int64_t pid, std::string name, double cpu = 0, std::int64_t rss = 0,
                 bool hung = false) {
  ProcessSnap p;
  p.pid = pid;
  p.name = std::move(name);
  p.cpu = cpu;
  p.rss = rss;
  p.hung = hung;
  return p;
}

// Quiet machine: nothing trips a rule.
Sample quiet() {
  Sample s;
  s.ts = 1000;
  s.cpu = 10;
  s.ram_percent = 40;
  s.ram_used_bytes = 6 * GB;
  s.ram_total_bytes = 16 * GB;
  s.disk_percent = 50;
  s.disk_util = 5;
  return s;
}

ProposedAction act(std::string id, json::object args, std::string reason, Risk risk) {
  ProposedAction a;
  a.action_id = std::move(id);
  a.args = std::move(args);
  a.reason = std::move(reason);
  a.risk = risk;
  return a;
}

// The text this platform's user reads: Linux's or Windows'.
std::string on_platform(const char* linux_text, const char* windows_text) {
  return platform::words().name == "Linux" ? linux_text : windows_text;
}

void expect_actions(const std::vector<ProposedAction>& got,
                    const std::vector<ProposedAction>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(to_json(got[i]), to_json(want[i])) << i;
}

TEST(LocalDiagnosis, NoSampleIsGreenWhateverTheTrigger) {
  for (std::string_view kind : {"", "cpu_spike", "hung", "desk"}) {
    Diagnosis d = local_diagnosis(nullptr, kind, "CPU is pegged");
    EXPECT_EQ(d.summary, "No sample yet.");
    EXPECT_EQ(d.severity, Color::green);
    EXPECT_EQ(d.root_cause, "Collector has not produced a snapshot.");
    EXPECT_TRUE(d.is_likely_work);
    EXPECT_TRUE(d.proposed_actions.empty());
    EXPECT_FALSE(d.primary_pid);
  }
  Incident inc;
  inc.status = IncidentStatus::investigating;
  apply_diagnosis(inc, local_diagnosis(nullptr));
  EXPECT_EQ(inc.status, IncidentStatus::resolved);
  EXPECT_EQ(inc.color, Color::green);
}

TEST(LocalDiagnosis, HungProcessWinsEvenWhenProtected) {
  Sample s = quiet();
  s.disk_percent = 99;
  s.cpu = 100;
  s.ram_percent = 99;
  s.disk_util = 100;
  s.processes = {proc(1234, "busy.exe", 90, 10 * GB), proc(4, "System", 0, 0, true),
                 proc(77, "later.exe", 0, 0, true)};
  Diagnosis d = local_diagnosis(&s, "cpu_spike", "x");
  EXPECT_EQ(d.summary, "System is not responding.");
  EXPECT_EQ(d.severity, Color::red);
  EXPECT_EQ(d.root_cause, "System (pid 4) looks frozen.");
  EXPECT_FALSE(d.is_likely_work);
  EXPECT_EQ(d.primary_process, "System");
  EXPECT_EQ(d.primary_pid, 4);
  expect_actions(d.proposed_actions, {act("quit_process", {{"pid", 4}, {"name", "System"}},
                                          "Quit the hung process.", Risk::quit)});
}

TEST(LocalDiagnosis, DiskFullThreshold) {
  Sample s = quiet();
  s.processes = {proc(1234, "app.exe")};
  s.disk_percent = 91.9;
  EXPECT_NE(local_diagnosis(&s).summary.rfind("Disk is", 0), 0u);
  s.disk_percent = 92.0;
  Diagnosis d = local_diagnosis(&s);
  EXPECT_EQ(d.summary, "Disk is 92% full.");
  EXPECT_EQ(d.severity, Color::red);
  EXPECT_EQ(d.root_cause, "Free space is critically low.");
  EXPECT_FALSE(d.is_likely_work);
  EXPECT_FALSE(d.primary_process);
  EXPECT_FALSE(d.primary_pid);
  expect_actions(d.proposed_actions,
                 {act("empty_recycle_bin", {},
                      on_platform("Recover space from the Trash.",
                                  "Recover space from the Recycle Bin."),
                      Risk::soft),
                  act("clear_temp", {}, "Clear unlocked temp files.", Risk::soft)});
}

// Printed percentages round half to even.
struct RoundCase {
  double value;
  std::string printed;
};
class DiskRounding : public ::testing::TestWithParam<RoundCase> {};
TEST_P(DiskRounding, HalfToEven) {
  Sample s = quiet();
  s.disk_percent = GetParam().value;
  EXPECT_EQ(local_diagnosis(&s).summary, "Disk is " + GetParam().printed + "% full.");
}
INSTANTIATE_TEST_SUITE_P(Values, DiskRounding,
                         ::testing::Values(RoundCase{92.5, "92"}, RoundCase{93.5, "94"},
                                           RoundCase{92.49, "92"}, RoundCase{92.51, "93"},
                                           RoundCase{99.5, "100"}, RoundCase{100.0, "100"}));

TEST(LocalDiagnosis, CpuHogWorkOrNot) {
  Sample s = quiet();
  s.cpu = 80;
  s.processes = {proc(4312, "chrome.exe", 62.5)};
  Diagnosis d = local_diagnosis(&s, "cpu_sustain", "CPU held high");
  EXPECT_EQ(d.summary, "chrome.exe is using 62% CPU.");  // 62.5 rounds to even
  EXPECT_EQ(d.severity, Color::yellow);
  EXPECT_EQ(d.root_cause, "chrome.exe (pid 4312) is on top of the CPU.");
  EXPECT_TRUE(d.is_likely_work);
  EXPECT_EQ(d.question_if_unsure, "Are you doing something heavy on purpose?");
  EXPECT_EQ(d.primary_process, "chrome.exe");
  EXPECT_EQ(d.primary_pid, 4312);
  expect_actions(d.proposed_actions,
                 {act("set_priority", {{"pid", 4312}, {"name", "chrome.exe"}},
                      "Lower its priority so the rest of the machine can breathe.", Risk::soft)});

  s.processes = {proc(99, "miner.exe", 63.5)};
  d = local_diagnosis(&s, "cpu_sustain", "CPU held high");
  EXPECT_EQ(d.summary, "miner.exe is using 64% CPU.");
  EXPECT_EQ(d.severity, Color::red);
  EXPECT_FALSE(d.is_likely_work);
  EXPECT_FALSE(d.question_if_unsure);

  // both thresholds are needed
  s.cpu = 79.9;
  EXPECT_NE(local_diagnosis(&s).summary, "miner.exe is using 64% CPU.");
  s.cpu = 90;
  s.processes = {proc(99, "miner.exe", 49.9)};
  EXPECT_EQ(local_diagnosis(&s).summary, "Nothing looks wrong.");
}

TEST(LocalDiagnosis, TopSkipsProtectedProcesses) {
  Sample s = quiet();
  s.cpu = 95;
  s.processes = {proc(getpid(), "vexmoor", 99), proc(4, "System", 99), proc(500, "game.exe", 70)};
  Diagnosis d = local_diagnosis(&s);
  EXPECT_EQ(d.summary, "game.exe is using 70% CPU.");
  EXPECT_EQ(d.primary_pid, 500);
}

TEST(LocalDiagnosis, AllProtectedStillNamesTheFirst) {
  Sample s = quiet();
  s.processes = {proc(getppid(), "parent", 1), proc(4, "System", 1)};
  Diagnosis d = local_diagnosis(&s, "desk", "Looked odd");
  EXPECT_EQ(d.summary, "Looked odd");
  EXPECT_EQ(d.primary_process, "parent");
  EXPECT_EQ(d.primary_pid, getppid());
  // Nothing wrong names nobody.
  d = local_diagnosis(&s);
  EXPECT_EQ(d.summary, "Nothing looks wrong.");
  EXPECT_FALSE(d.primary_process);
  EXPECT_FALSE(d.primary_pid);
  // the chat recogniser has no top at all then
  EXPECT_FALSE(local_from_chat("kill parent", &s));
}

TEST(LocalDiagnosis, MemoryHogTestsTheTopProcessOnly) {
  Sample s = quiet();
  s.ram_percent = 85;
  s.ram_total_bytes = 16 * GB;
  // 0.15 * 16 GiB = 2.4 GiB, whole bytes 2576980377
  const std::int64_t limit = static_cast<std::int64_t>(16.0 * GB * 0.15);
  s.processes = {proc(10, "blender.exe", 5, limit)};
  Diagnosis d = local_diagnosis(&s);
  EXPECT_EQ(d.summary, "blender.exe is holding 2.4 GB of RAM.");
  EXPECT_EQ(d.severity, Color::yellow);
  EXPECT_EQ(d.root_cause, "blender.exe (pid 10) is the memory hog.");
  EXPECT_TRUE(d.is_likely_work);
  EXPECT_EQ(d.question_if_unsure, "Is that app supposed to be this large right now?");
  EXPECT_EQ(d.primary_pid, 10);
  expect_actions(d.proposed_actions,
                 {act("quit_process", {{"pid", 10}, {"name", "blender.exe"}},
                      "Quit it to reclaim memory.", Risk::quit)});

  s.processes = {proc(10, "blender.exe", 5, limit - 1)};
  EXPECT_EQ(local_diagnosis(&s).summary, "Nothing looks wrong.");

  // the large process is second by CPU: not tested
  s.processes = {proc(11, "small.exe", 5, GB / 10), proc(10, "huge.exe", 1, 8 * GB)};
  EXPECT_EQ(local_diagnosis(&s).summary, "Nothing looks wrong.");

  s.processes = {proc(10, "huge.exe", 1, 8 * GB)};
  s.ram_percent = 84.9;
  EXPECT_EQ(local_diagnosis(&s).summary, "Nothing looks wrong.");
}

TEST(LocalDiagnosis, DiskAndCpuBusy) {
  Sample s = quiet();
  s.disk_util = 70;
  s.cpu = 50;
  Diagnosis d = local_diagnosis(&s, "disk_sustain", "");
  EXPECT_EQ(d.summary, "Disk and CPU are both busy.");
  EXPECT_EQ(d.severity, Color::yellow);
  EXPECT_EQ(d.root_cause, "The machine is struggling to keep up.");
  EXPECT_TRUE(d.is_likely_work);
  EXPECT_EQ(d.question_if_unsure, "Are you copying files or waiting on an update?");
  EXPECT_FALSE(d.primary_pid);
  expect_actions(d.proposed_actions, {act("pause_wsearch", {},
                                          "Indexing often chews disk in the background.",
                                          Risk::soft)});
  s.processes = {proc(9, "copy.exe", 10)};
  d = local_diagnosis(&s, "disk_sustain", "Disk busy for 2 minutes");
  EXPECT_EQ(d.root_cause, "Disk busy for 2 minutes");
  EXPECT_EQ(d.primary_pid, 9);
}

TEST(LocalDiagnosis, BurstAlreadyOverAtTheFloor) {
  Sample s = quiet();
  s.processes = {proc(9, "a.exe", 1)};
  s.cpu = 44.9;
  Diagnosis d = local_diagnosis(&s, "cpu_spike", "CPU jumped to 95%");
  EXPECT_EQ(d.summary, "Short burst already ended.");
  EXPECT_EQ(d.severity, Color::green);
  EXPECT_EQ(d.root_cause, "Load jumped and dropped before it was worth a warning.");
  EXPECT_TRUE(d.is_likely_work);
  EXPECT_EQ(d.primary_pid, 9);
  EXPECT_TRUE(d.proposed_actions.empty());

  s.cpu = 45.0;
  d = local_diagnosis(&s, "cpu_spike", "CPU jumped to 95%");
  EXPECT_EQ(d.summary, "CPU jumped to 95%");
  EXPECT_EQ(d.root_cause, "CPU jumped to 95%");
  EXPECT_EQ(d.severity, Color::yellow);
  EXPECT_EQ(d.question_if_unsure, "Is this expected work?");
  EXPECT_TRUE(d.is_likely_work);
}

struct BurstCase {
  std::string kind;
  double cpu, ram, disk_util;
  bool over;
};
class BurstOver : public ::testing::TestWithParam<BurstCase> {};
TEST_P(BurstOver, WatchesTheKindsField) {
  Sample s = quiet();
  s.cpu = GetParam().cpu;
  s.ram_percent = GetParam().ram;
  s.disk_util = GetParam().disk_util;
  EXPECT_EQ(_burst_already_over(s, GetParam().kind), GetParam().over);
}
INSTANTIATE_TEST_SUITE_P(
    Kinds, BurstOver,
    ::testing::Values(BurstCase{"cpu_spike", 44.9, 99, 99, true},
                      BurstCase{"cpu_spike", 45, 0, 0, false},
                      BurstCase{"ram_spike", 99, 10, 99, true},
                      BurstCase{"ram_spike", 0, 45, 0, false},
                      BurstCase{"disk_spike", 99, 99, 0, true},
                      BurstCase{"disk_spike", 0, 0, 50, false},
                      BurstCase{"cpu_sustain", 0, 0, 0, false}, BurstCase{"", 0, 0, 0, false}));

TEST(LocalDiagnosis, OtherTriggersAndQuietMachine) {
  Sample s = quiet();
  Diagnosis d = local_diagnosis(&s, "desk", "why is it slow");
  EXPECT_EQ(d.summary, "why is it slow");
  EXPECT_EQ(d.severity, Color::yellow);

  d = local_diagnosis(&s, "slow", "");
  EXPECT_EQ(d.summary, "Something looked odd.");
  EXPECT_EQ(d.root_cause, "slow");

  for (std::string_view kind : {"", "chat", "manual", "heartbeat"}) {
    d = local_diagnosis(&s, kind, "detail");
    EXPECT_EQ(d.summary, "Nothing looks wrong.") << kind;
    EXPECT_EQ(d.severity, Color::green);
    EXPECT_EQ(d.root_cause, "CPU, RAM, and disk are in a usual range.");
    EXPECT_TRUE(d.is_likely_work);
    EXPECT_FALSE(d.primary_pid);
  }
}

struct WorkCase {
  std::string name;
  bool work;
};
class LooksLikeWork : public ::testing::TestWithParam<WorkCase> {};
TEST_P(LooksLikeWork, SubstringOfLowerCasedName) {
  EXPECT_EQ(_looks_like_work(proc(1, GetParam().name)), GetParam().work);
}
INSTANTIATE_TEST_SUITE_P(
    Names, LooksLikeWork,
    ::testing::Values(WorkCase{"jobs.exe", true}, WorkCase{"Code.exe", true},
                      WorkCase{"MSEDGE.EXE", true}, WorkCase{"python3", true},
                      WorkCase{"Teams", true}, WorkCase{"miner.exe", false},
                      WorkCase{"svchost.exe", false}, WorkCase{"", false}));

struct ChatCase {
  std::string message;
  std::string action_id;  // empty: nothing recognised
  std::string summary;
};
class LocalFromChat : public ::testing::TestWithParam<ChatCase> {};
TEST_P(LocalFromChat, Orders) {
  Sample s = quiet();
  s.processes = {proc(4312, "chrome.exe", 30)};
  auto d = local_from_chat(GetParam().message, &s);
  if (GetParam().action_id.empty()) {
    EXPECT_FALSE(d) << d->summary;
    return;
  }
  ASSERT_TRUE(d);
  EXPECT_EQ(d->summary, GetParam().summary);
  EXPECT_EQ(d->severity, Color::yellow);
  EXPECT_FALSE(d->is_likely_work);
  EXPECT_FALSE(d->question_if_unsure);
  ASSERT_EQ(d->proposed_actions.size(), 1u);
  EXPECT_EQ(d->proposed_actions[0].action_id, GetParam().action_id);
  EXPECT_EQ(d->proposed_actions[0].reason, "Clear chat order.");
}
INSTANTIATE_TEST_SUITE_P(
    Table, LocalFromChat,
    ::testing::Values(
        ChatCase{"Empty the trash please", "empty_recycle_bin",
                 on_platform("Empty the Trash as asked.", "Empty the Recycle Bin as asked.")},
        ChatCase{"combine these files", "empty_recycle_bin",
                 on_platform("Empty the Trash as asked.", "Empty the Recycle Bin as asked.")},
        ChatCase{"clean up TEMP", "clear_temp", "Clear temp files as asked."},
        ChatCase{"what is temp", "", ""},
        ChatCase{"pause the indexer", "pause_wsearch",
                 on_platform("Pause the file indexer as asked.",
                             "Pause the Search indexer as asked.")},
        ChatCase{"stop the defender updates", "pause_windows_update",
                 on_platform("Pause automatic package updates as asked.",
                             "Pause Windows Update as asked.")},
        // Linux has no security product the board can pause.
        ChatCase{"turn Defender off", on_platform("", "run_command"),
                 on_platform("", "Turn off Defender real-time monitoring as asked.")},
        ChatCase{"pause real-time monitoring", on_platform("", "run_command"),
                 on_platform("", "Turn off Defender real-time monitoring as asked.")},
        ChatCase{"  KILL Chrome  ", "quit_process", "Quit chrome.exe as asked."},
        ChatCase{"terminate chrome now", "quit_process", "Quit chrome.exe as asked."},
        ChatCase{"kill", "", ""},          // the cue needs its trailing blank
        ChatCase{"kill firefox", "", ""},  // not the top process
        ChatCase{"", "", ""}, ChatCase{"   ", "", ""}, ChatCase{"hello", "", ""}));

TEST(LocalFromChatTest, ActionsAndRisks) {
  auto d = local_from_chat("stop windows update", nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->root_cause, on_platform("You asked to pause automatic package updates.",
                                       "You asked to pause Windows Update."));
  EXPECT_EQ(d->proposed_actions[0].risk, Risk::deep);
  EXPECT_FALSE(d->primary_process);

  d = local_from_chat("disable defender", nullptr);
  if (platform::words().name == "Linux") {
    EXPECT_FALSE(d) << d->summary;
  } else {
    ASSERT_TRUE(d);
    EXPECT_EQ(d->root_cause, "You asked to disable Windows Defender real-time monitoring.");
    EXPECT_EQ(d->proposed_actions[0].risk, Risk::deep);
    EXPECT_EQ(d->proposed_actions[0].args,
              (json::object{{"command", "Set-MpPreference -DisableRealtimeMonitoring $true"}}));
  }

  d = local_from_chat("empty recycle bin", nullptr);
  EXPECT_EQ(d->root_cause,
            on_platform("You asked to empty the Trash.", "You asked to empty the Recycle Bin."));
  EXPECT_EQ(d->proposed_actions[0].risk, Risk::soft);
  d = local_from_chat("delete temp files", nullptr);
  EXPECT_EQ(d->root_cause, "You asked to clear known temp files.");
  d = local_from_chat("stop wsearch", nullptr);
  EXPECT_EQ(d->root_cause, on_platform("You asked to pause the file indexer.",
                                       "You asked to pause Windows Search."));
}

TEST(LocalFromChatTest, QuitOrderNamesTheTopProcess) {
  Sample s = quiet();
  s.processes = {proc(4312, "chrome.exe", 30)};
  auto d = local_from_chat("kill chrome", &s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->root_cause, "You asked to quit chrome.exe.");
  EXPECT_EQ(d->primary_process, "chrome.exe");
  EXPECT_EQ(d->primary_pid, 4312);
  expect_actions(d->proposed_actions, {act("quit_process", {{"pid", 4312}, {"name", "chrome.exe"}},
                                           "Clear chat order.", Risk::quit)});

  s.processes = {proc(1, "code.exe", 30)};
  EXPECT_FALSE(local_from_chat("kill chrome", &s));
  // protected processes are skipped for the top
  s.processes = {proc(getpid(), "vexmoor", 90), proc(4312, "chrome.exe", 30)};
  d = local_from_chat("quit chrome", &s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->primary_pid, 4312);
  // an unnamed top process is never picked by a typed order
  s.processes = {proc(55, ".hidden", 30)};
  EXPECT_FALSE(local_from_chat("kill something", &s));
}

struct ColorCase {
  Color severity;
  bool work;
  std::optional<std::string> question;
  Color color;
};
class ColorFor : public ::testing::TestWithParam<ColorCase> {};
TEST_P(ColorFor, Table) {
  Diagnosis d;
  d.severity = GetParam().severity;
  d.is_likely_work = GetParam().work;
  d.question_if_unsure = GetParam().question;
  EXPECT_EQ(_color_for(d), GetParam().color);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ColorFor,
    ::testing::Values(ColorCase{Color::red, true, "Sure?", Color::yellow},
                      ColorCase{Color::red, true, "", Color::red},
                      ColorCase{Color::red, true, std::nullopt, Color::red},
                      ColorCase{Color::red, false, "Sure?", Color::red},
                      ColorCase{Color::green, true, "Sure?", Color::green},
                      ColorCase{Color::yellow, false, std::nullopt, Color::yellow}));

TEST(ApplyDiagnosis, CopiesEverythingAndSetsStatus) {
  Incident inc;
  inc.id = "abc";
  inc.status = IncidentStatus::fixed;
  inc.proposed_actions = {act("clear_temp", {}, "", Risk::soft)};
  Diagnosis d;
  d.summary = "S";
  d.severity = Color::red;
  d.root_cause = "R";
  d.is_likely_work = true;
  d.question_if_unsure = "Q?";
  // A model's proposal gets the start time of the process on its pid when
  // the card is made; one stamped before keeps its own.
  const std::int64_t self = ::getpid();
  d.proposed_actions = {act("set_priority", {{"pid", self}}, "why", Risk::soft),
                        act("set_priority", {{"pid", self}, {"create_time", 12.5}}, "", Risk::soft)};
  d.primary_process = "p.exe";
  d.primary_pid = 5;
  const std::optional<double> started = actions::live_identity(self).create_time;
  ASSERT_TRUE(started);
  std::vector<ProposedAction> want = d.proposed_actions;
  want[0].args["create_time"] = *started;
  Incident& same = apply_diagnosis(inc, d);
  EXPECT_EQ(&same, &inc);
  EXPECT_EQ(inc.summary, "S");
  EXPECT_EQ(inc.severity, "red");
  EXPECT_EQ(inc.root_cause, "R");
  EXPECT_TRUE(inc.is_likely_work);
  EXPECT_EQ(inc.question_if_unsure, "Q?");
  expect_actions(inc.proposed_actions, want);
  EXPECT_EQ(inc.primary_process, "p.exe");
  EXPECT_EQ(inc.primary_pid, 5);
  ASSERT_TRUE(inc.diagnosis);
  EXPECT_EQ(to_json(*inc.diagnosis), to_json(d));
  EXPECT_EQ(inc.color, Color::yellow);
  EXPECT_EQ(inc.status, IncidentStatus::open);
  EXPECT_EQ(inc.id, "abc");
}

TEST(ApplyDiagnosis, GreenWithActionStaysOpen) {
  Incident inc;
  inc.status = IncidentStatus::busy;
  Diagnosis d;
  d.summary = "ok";
  d.root_cause = "r";
  d.severity = Color::green;
  d.proposed_actions = {act("clear_temp", {}, "", Risk::soft)};
  apply_diagnosis(inc, d);
  EXPECT_EQ(inc.status, IncidentStatus::open);
  EXPECT_EQ(inc.color, Color::green);

  d.proposed_actions.clear();
  inc.primary_pid = 9;
  apply_diagnosis(inc, d);
  EXPECT_EQ(inc.status, IncidentStatus::resolved);
  EXPECT_FALSE(inc.primary_pid);  // cleared with the diagnosis
}

// ------------------------------------------------------------ one busy core

// A 16-core machine at 7 %: one process at `cpu` % of one core for `seconds`.
collector::Ring one_core_ring(std::string name, double cpu, int seconds) {
  collector::Ring r;
  for (int i = seconds; i >= 0; --i) {
    Sample s = quiet();
    s.ts = 10'000.0 - i;
    s.cpu = 7;
    s.processes = {proc(4321, name, cpu), proc(55, "idle.bin", 1)};
    r.push_back(s);
  }
  return r;
}

TEST(LocalDiagnosis, OneBusyCoreIsFoundWhateverTheCoreCount) {
  struct Case {
    const char* name;
    double cpu;
    int seconds;
    bool found;
    Color severity;
    bool question;
  };
  for (const Case& c : {Case{"python3", 100, 180, true, Color::yellow, true},
                        Case{"hogd", 98, 200, true, Color::red, false},
                        Case{"python3", 100, 170, false, Color::green, false},
                        Case{"python3", 85, 200, false, Color::green, false}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.seconds));
    collector::Ring ring = one_core_ring(c.name, c.cpu, c.seconds);
    Sample s = ring.back().expand();
    Diagnosis d = local_diagnosis(&s, "manual", "User asked what's wrong", &ring);
    if (!c.found) {
      EXPECT_EQ(d.summary, "Nothing looks wrong.");
      EXPECT_FALSE(d.primary_process);
      continue;
    }
    EXPECT_EQ(d.summary, std::string(c.name) + " has kept one core busy for 3 minutes.");
    EXPECT_EQ(d.root_cause, std::string(c.name) + " (pid 4321) averaged " +
                                (c.cpu == 100 ? "100" : "98") + "% of one core for 3 minutes.");
    EXPECT_EQ(d.severity, c.severity);
    EXPECT_EQ(d.question_if_unsure.has_value(), c.question);
    EXPECT_EQ(d.primary_process.value_or(""), c.name);
    EXPECT_EQ(d.primary_pid.value_or(0), 4321);
    ASSERT_EQ(d.proposed_actions.size(), 1u);
    EXPECT_EQ(d.proposed_actions[0].action_id, "set_priority");
    EXPECT_EQ(d.proposed_actions[0].reason,
              "Lower its priority so the rest of the machine can breathe.");
    EXPECT_EQ(d.proposed_actions[0].args.at("pid").as_int64(), 4321);
    Incident inc;
    apply_diagnosis(inc, d);
    EXPECT_EQ(inc.color, c.severity);
    EXPECT_EQ(inc.status, IncidentStatus::open);
  }
  // Without the recent samples a single sample cannot tell how long.
  collector::Ring ring = one_core_ring("python3", 100, 200);
  Sample s = ring.back().expand();
  EXPECT_EQ(local_diagnosis(&s, "manual", "x").summary, "Nothing looks wrong.");
  // The board's own process is never the one to slow down.
  collector::Ring own;
  for (int i = 200; i >= 0; --i) {
    Sample q = quiet();
    q.ts = 10'000.0 - i;
    q.processes = {proc(getpid(), "vexmoor", 100)};
    own.push_back(q);
  }
  s = own.back().expand();
  EXPECT_EQ(local_diagnosis(&s, "manual", "x", &own).summary, "Nothing looks wrong.");
}

}  // namespace
}  // namespace vexmoor::agent
