#include "support/file_age.hpp"
#include "support/runtime_harness.hpp"
#include "support/temp_dir.hpp"
#include "vexmoor/actions/executor.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "vexmoor/actions/registry.hpp"
#include "vexmoor/agent/diagnosis.hpp"
#include "vexmoor/runtime/runtime.hpp"
#include "vexmoor/platform/dirs.hpp"

extern char** environ;

namespace vexmoor::actions {
namespace {

namespace fs = std::filesystem;

std::string status(const ActionResult& r) { return std::string(r.status_word()); }
std::string detail(const ActionResult& r) { return r.detail_text(); }
std::string hint(const ActionResult& r) { return r.undo_hint.value_or("<no undo hint>"); }
std::string hint_of(std::string_view id) { return std::string(get_action(id)->undo_hint); }

// A child process of this test; killed and reaped at the end unless reaped.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    if (::posix_spawn(&pid_, a[0], nullptr, nullptr, a.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  int reap() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    return st;
  }
  // Waits until the child runs the program named `comm`.
  bool wait_comm(const std::string& comm) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/comm");
      std::string c;
      std::getline(in, c);
      if (c == comm) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("vx-exec-test") {}
};

// A copy of sleep under another name, so the process's own name is that name.
fs::path named_sleep(const TempDir& d, const std::string& name) {
  const fs::path p = d.path() / name;
  fs::copy_file("/bin/sleep", p);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) vexmoor::platform::set_env(name, value);
    else vexmoor::platform::unset_env(name);
  }
  ~ScopedEnv() {
    if (old_) vexmoor::platform::set_env(name_, old_->c_str());
    else vexmoor::platform::unset_env(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Executor, SetPriorityLowersARealChildToNiceTen) {
  for (const char* level : {"below_normal", "high"}) {
    Child c({"/bin/sleep", "30"});
    ASSERT_TRUE(c.wait_comm("sleep"));
    const ActionResult r = execute("set_priority", {{"pid", c.pid()}, {"level", level}});
    EXPECT_EQ(status(r), "ok") << detail(r);
    EXPECT_EQ(detail(r),
              "Lowered sleep (pid " + std::to_string(c.pid()) + ") to nice 10.");
    EXPECT_EQ(hint(r), hint_of("set_priority"));
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(c.pid())), 10);
  }
}

TEST(Executor, PidGivenAsTextIsParsed) {
  Child c({"/bin/sleep", "30"});
  ASSERT_TRUE(c.wait_comm("sleep"));
  const ActionResult r = execute("set_priority", {{"pid", " " + std::to_string(c.pid()) + " "}});
  EXPECT_EQ(status(r), "ok") << detail(r);
}

TEST(Executor, QuitProcessEndsAChildWithSigterm) {
  Child c({"/bin/sleep", "30"});
  ASSERT_TRUE(c.wait_comm("sleep"));
  const ActionResult r = execute("quit_process", {{"pid", c.pid()}}, {.diagnosed_pid = c.pid()});
  EXPECT_EQ(status(r), "ok") << detail(r);
  EXPECT_EQ(detail(r), "Quit sleep (pid " + std::to_string(c.pid()) + ").");
  EXPECT_EQ(hint(r), hint_of("quit_process"));
  const int st = c.reap();
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

TEST(Executor, QuitProcessKillsAChildThatIgnoresSigterm) {
  Child c({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 30"});
  ASSERT_TRUE(c.wait_comm("sleep"));
  const auto t0 = std::chrono::steady_clock::now();
  const ActionResult r = execute("quit_process", {{"pid", c.pid()}});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(status(r), "ok") << detail(r);
  const int st = c.reap();
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  EXPECT_GE(took, 2.9);
}

TEST(Executor, GoneProcessIsAnErrorWithTheSystemMessage) {
  pid_t gone;
  {
    Child c({"/bin/true"});
    gone = c.pid();
    c.reap();
  }
  for (const char* id : {"set_priority", "quit_process"}) {
    const ActionResult r = execute(id, {{"pid", gone}, {"name", "ghost"}});
    EXPECT_EQ(status(r), "error") << id;
    EXPECT_NE(detail(r).find("No such process"), std::string::npos) << detail(r);
    EXPECT_EQ(hint(r), hint_of(id));
  }
}

TEST(Executor, IdsThatMeanProcessGroupsNeverReachTheSystem) {
  // kill(-1) would signal every process; this test living on is the proof.
  for (std::int64_t pid : {-1LL, -2LL, 4294967295LL, 4294967296LL}) {
    for (const char* id : {"quit_process", "set_priority"}) {
      const ActionResult r = execute(id, {{"pid", pid}, {"name", "x"}});
      EXPECT_EQ(status(r), "error") << pid;
      EXPECT_EQ(detail(r).rfind("pid must be a positive process id", 0), 0u) << detail(r);
    }
  }
}

TEST(Executor, ProtectedPidsAreRefusedWithTheirTexts) {
  errno = 0;
  const int own_nice = ::getpriority(PRIO_PROCESS, 0);
  struct Case {
    std::int64_t pid;
    const char* text;
  } cases[] = {
      {4, "PID 4 is a kernel/system process."},
      {::getpid(), "Refusing to touch this health app."},
      {::getppid(), "Refusing to touch this health app."},
  };
  for (const auto& c : cases) {
    for (const char* id : {"quit_process", "set_priority"}) {
      const ActionResult r = execute(id, {{"pid", c.pid}, {"name", "whatever"}});
      EXPECT_EQ(status(r), "denied") << c.pid;
      EXPECT_EQ(detail(r), c.text);
      EXPECT_EQ(hint(r), hint_of(id));
    }
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own_nice);
}

TEST(Executor, NamesFromArgumentsAndFromTheProcessAreChecked) {
  TempDir d;
  Child explorer({named_sleep(d, "explorer").string(), "30"});
  Child guard({named_sleep(d, "reset-guard").string(), "30"});
  ASSERT_TRUE(explorer.wait_comm("explorer"));
  ASSERT_TRUE(guard.wait_comm("reset-guard"));

  // Name read from the running process.
  ActionResult r = execute("quit_process", {{"pid", explorer.pid()}});
  EXPECT_EQ(status(r), "denied");
  EXPECT_EQ(detail(r), "explorer is on the deny list.");
  // Name given by the caller, in any letter case.
  r = execute("set_priority", {{"pid", guard.pid()}, {"name", "Explorer.EXE"}});
  EXPECT_EQ(detail(r), "Explorer.EXE is on the deny list.");
  // A security product by fragment ("eset").
  r = execute("set_priority", {{"pid", guard.pid()}});
  EXPECT_EQ(status(r), "denied");
  EXPECT_EQ(detail(r),
            "reset-guard is a security product \xE2\x80\x94 needs a clear ask and a second confirm.");
  r = execute("set_priority", {{"pid", guard.pid()}, {"process", "MsMpEng.exe"}});
  EXPECT_EQ(detail(r),
            "MsMpEng.exe is a security product \xE2\x80\x94 needs a clear ask and a second confirm.");
  // Asked for clearly and confirmed twice: allowed.
  r = execute("set_priority", {{"pid", guard.pid()}}, {.user_asked_and_confirmed = true});
  EXPECT_EQ(status(r), "ok") << detail(r);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(guard.pid())), 10);
}

TEST(Executor, AWrongNameDoesNotHideTheProcessThatWouldBeTouched) {
  TempDir d;
  Child explorer({named_sleep(d, "explorer").string(), "30"});
  Child guard({named_sleep(d, "reset-guard").string(), "30"});
  ASSERT_TRUE(explorer.wait_comm("explorer"));
  ASSERT_TRUE(guard.wait_comm("reset-guard"));

  ActionResult r = execute("quit_process", {{"pid", explorer.pid()}, {"name", "notepad.exe"}},
                           {.user_asked_and_confirmed = true});
  EXPECT_EQ(status(r), "denied");
  EXPECT_EQ(detail(r), "explorer is on the deny list.");
  EXPECT_EQ(hint(r), hint_of("quit_process"));
  EXPECT_EQ(::kill(explorer.pid(), 0), 0);  // still running

  r = execute("set_priority", {{"pid", guard.pid()}, {"process", "notepad.exe"}});
  EXPECT_EQ(status(r), "denied");
  EXPECT_EQ(detail(r),
            "reset-guard is a security product \xE2\x80\x94 needs a clear ask and a second confirm.");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(guard.pid())),
            ::getpriority(PRIO_PROCESS, 0));  // unchanged, as inherited from here
  // Asked for clearly and confirmed twice, a security product may be lowered,
  // but only the one proposed: a proposal for notepad.exe does not reach it.
  r = execute("set_priority", {{"pid", guard.pid()}, {"process", "notepad.exe"}},
              {.user_asked_and_confirmed = true});
  EXPECT_EQ(status(r), "error");
  EXPECT_EQ(detail(r), "Process " + std::to_string(guard.pid()) +
                           " is no longer notepad.exe: it is now reset-guard. Nothing was done.");
  r = execute("set_priority", {{"pid", guard.pid()}, {"process", "reset-guard"}},
              {.user_asked_and_confirmed = true});
  EXPECT_EQ(status(r), "ok") << detail(r);
}

// ------------------------------------------------------- the proposed process

TEST(Executor, ProcessNamesCompareAsTheSameProgram) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"chrome.exe", "chrome.exe", true},
      {" Chrome.EXE ", "chrome.exe", true},
      {"chrome", "chrome.exe", true},
      {"chrome.exe", "chromium", false},
      {"victim-editor", "sleep", false},
      {".exe", "", false},
      // Linux keeps 15 characters of a name; the rest is read from the program.
      {"gnome-shell-cal", "gnome-shell-calendar-server", true},
      {"gnome-shell-ca", "gnome-shell-calendar-server", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_process_name(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_process_name(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(Executor, IdentityMismatchNamesWhatChanged) {
  struct Case {
    ProcessIdentity proposed, live;
    std::optional<std::string> why;
  } cases[] = {
      {{"victim-editor", std::nullopt}, {"sleep", 100.0},
       "Process 77 is no longer victim-editor: it is now sleep. Nothing was done."},
      {{"victim-editor", 100.0}, {"victim-editor", 100.6}, std::nullopt},
      {{"victim-editor", 100.0}, {"victim-editor", 160.0},
       "Process 77 (victim-editor) is not the one proposed: it started at another time. Nothing "
       "was done."},
      {{"", 100.0}, {"sleep", 160.0},
       "Process 77 (sleep) is not the one proposed: it started at another time. Nothing was "
       "done."},
      {{"", std::nullopt}, {"sleep", 160.0}, std::nullopt},
      {{"victim-editor", 100.0}, {"victim-editor", std::nullopt}, std::nullopt},
      {{"victim-editor", 100.0}, {"", std::nullopt}, std::nullopt},  // gone: the action fails
  };
  for (const auto& c : cases)
    EXPECT_EQ(identity_mismatch(77, c.proposed, c.live), c.why) << c.proposed.name;
}

// Makes the next process this namespace starts get `pid`, as root can. False
// when the kernel does not let this process do that.
bool aim_next_pid(pid_t pid) {
  std::ofstream f("/proc/sys/kernel/ns_last_pid");
  if (!f) return false;
  f << (pid - 1);
  f.flush();
  return static_cast<bool>(f);
}

// Starts `argv` on `pid` (retrying while other programs take the id first).
std::unique_ptr<Child> start_on_pid(pid_t pid, const std::vector<std::string>& argv) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!aim_next_pid(pid)) return nullptr;
    auto c = std::make_unique<Child>(argv);
    if (c->pid() == pid) return c;
  }
  return nullptr;
}

TEST(Executor, AFixForAProcessThatExitedNeverHitsTheProgramNowOnItsPid) {
  if (::geteuid() != 0 || !aim_next_pid(::getpid()))
    GTEST_SKIP() << "needs root and a writable /proc/sys/kernel/ns_last_pid to reuse a pid";
  TempDir d;
  const fs::path victim = named_sleep(d, "victim-editor");
  pid_t p;
  double victim_started;
  {
    Child first({victim.string(), "30"});
    ASSERT_TRUE(first.wait_comm("victim-editor"));
    p = first.pid();
    const ProcessIdentity id = live_identity(p);
    ASSERT_TRUE(id.create_time);
    victim_started = *id.create_time;
  }  // the victim exits
  // Later than the start-time slack, an unrelated program takes the pid.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  auto other = start_on_pid(p, {"/bin/sleep", "30"});
  if (!other) GTEST_SKIP() << "pid " << p << " could not be reused";
  ASSERT_TRUE(other->wait_comm("sleep"));
  errno = 0;
  const int nice_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(p));

  const std::string gone = "Process " + std::to_string(p) +
                           " is no longer victim-editor: it is now sleep. Nothing was done.";
  for (const char* id : {"quit_process", "set_priority"}) {
    for (bool confirmed : {false, true}) {
      const ActionResult r = execute(id, {{"pid", p}, {"name", "victim-editor"}},
                                     {.user_asked_and_confirmed = confirmed, .diagnosed_pid = p});
      EXPECT_EQ(status(r), "error") << id;
      EXPECT_EQ(detail(r), gone) << id;
      EXPECT_EQ(hint(r), hint_of(id));
    }
  }
  EXPECT_EQ(::kill(p, 0), 0);  // the unrelated program lives on, untouched
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(p)), nice_before);

  // A program of the same name on the reused pid is caught by its start time.
  other.reset();
  auto twin = start_on_pid(p, {victim.string(), "30"});
  if (!twin) GTEST_SKIP() << "pid " << p << " could not be reused a second time";
  ASSERT_TRUE(twin->wait_comm("victim-editor"));
  ActionResult r = execute("quit_process", {{"pid", p},
                                            {"name", "victim-editor"},
                                            {"create_time", victim_started}});
  EXPECT_EQ(status(r), "error");
  EXPECT_EQ(detail(r), "Process " + std::to_string(p) +
                           " (victim-editor) is not the one proposed: it started at another "
                           "time. Nothing was done.");
  EXPECT_EQ(::kill(p, 0), 0);
  // The proposal that names it as it is reaches it.
  r = execute("quit_process", {{"pid", p},
                               {"name", "victim-editor"},
                               {"create_time", *live_identity(p).create_time}});
  EXPECT_EQ(status(r), "ok") << detail(r);
  const int st = twin->reap();
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(Executor, AProposalIsStampedWithTheStartTimeOfTheProcessItNames) {
  Child c({"/bin/sleep", "30"});
  ASSERT_TRUE(c.wait_comm("sleep"));
  const double started = *live_identity(c.pid()).create_time;
  Child gone({"/bin/true"});
  const pid_t ended = gone.pid();
  gone.reap();
  const json::value none = nullptr;
  struct Case {
    const char* what;
    json::object args;
    bool keep;
    json::value want;  // the create_time afterwards; null: none
  } cases[] = {
      {"named", {{"pid", c.pid()}, {"name", "sleep"}}, false, started},
      {"unnamed", {{"pid", c.pid()}}, false, started},
      {"pid as text", {{"pid", std::to_string(c.pid())}, {"process", "sleep"}}, false, started},
      {"another name", {{"pid", c.pid()}, {"name", "editor"}}, false, none},
      {"gone", {{"pid", ended}, {"name", "true"}}, false, none},
      {"no pid", {{"name", "sleep"}}, false, none},
      {"kept", {{"pid", c.pid()}, {"create_time", 12.5}}, true, 12.5},
      {"replaced", {{"pid", c.pid()}, {"create_time", 12.5}}, false, started},
  };
  for (Case& k : cases) {
    stamp_start_time(k.args, k.keep);
    const json::value* got = k.args.if_contains("create_time");
    EXPECT_EQ(got ? *got : none, k.want) << k.what;
  }
}

TEST(Executor, ArgumentChecksComeBeforeTheDenyCheck) {
  ActionResult r = execute("quit_process", {{"name", "lsass"}});
  EXPECT_EQ(status(r), "error");
  EXPECT_EQ(detail(r), "This action needs a pid.");
  EXPECT_FALSE(r.undo_hint.has_value());
  r = execute("set_priority", {{"pid", "abc"}});
  EXPECT_EQ(detail(r), "This action needs a pid.");
  r = execute("quit_process", {{"pid", 200}}, {.diagnosed_pid = 100});
  EXPECT_EQ(detail(r), "Quit is limited to the PID named in the diagnosis.");
  r = execute("quit_process", {{"pid", 4}}, {.diagnosed_pid = 100});
  EXPECT_EQ(detail(r), "Quit is limited to the PID named in the diagnosis.");
  r = execute("quit_process", {{"pid", 4}}, {.diagnosed_pid = 4});
  EXPECT_EQ(status(r), "denied");
  EXPECT_EQ(detail(r), "PID 4 is a kernel/system process.");
  r = execute("format_disk", {{"pid", 4}});
  EXPECT_EQ(status(r), "error");
  EXPECT_EQ(detail(r), "Unknown action format_disk");
  EXPECT_FALSE(r.undo_hint.has_value());
}

// The argument checks come before any system is asked; what each fix then
// does on Linux is covered by the platform tests under a temporary home.
TEST(Executor, SystemFixArgumentsCheckedFirst) {
  struct Case {
    const char* id;
    json::object args;
    const char* text;
  } cases[] = {
      {"stop_service", {{"service", "  "}}, "Need a service name."},
      {"disable_startup", {}, "Need a startup entry name."},
      {"set_power_plan", {{"plan", "turbo"}}, "Plan must be saver, balanced, or performance."},
  };
  for (const auto& c : cases) {
    const ActionResult r = execute(c.id, c.args);
    EXPECT_EQ(status(r), "error") << c.id;
    EXPECT_EQ(detail(r), c.text) << c.id;
    EXPECT_EQ(hint(r), hint_of(c.id)) << c.id;
  }
}

// What Windows answers, read the same way on every platform.
TEST(Executor, ServiceStopOutcomes) {
  ActionResult r = sc_stop_outcome(
      "Spooler", 1062, "[SC] ControlService FAILED 1062:\n\nThe service has not been started.");
  EXPECT_EQ(status(r), "ok");
  EXPECT_EQ(detail(r), "Stopped service Spooler.");
  EXPECT_EQ(hint(r), "Start it again with: sc start Spooler");
  EXPECT_EQ(detail(sc_stop_outcome("Spooler", 0, "STATE : 3 STOP_PENDING")),
            "Stopped service Spooler.");

  const std::string missing =
      "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed "
      "service.";
  r = sc_stop_outcome("Nope", 1060, missing);
  EXPECT_EQ(status(r), "error");
  EXPECT_EQ(detail(r), missing);
  EXPECT_EQ(detail(sc_stop_outcome("Nope", 1060, "")), "sc stop Nope failed (1060)");

  for (const char* refused : {"[SC] OpenService FAILED 5:\n\nAccess is denied.",
                              "System error 5 has occurred."}) {
    try {
      sc_stop_outcome("WSearch", 5, refused);
      ADD_FAILURE() << refused;
    } catch (const PermissionFailure& e) {
      EXPECT_STREQ(e.what(), refused);
    }
  }
}

TEST(Executor, PauseWindowsUpdateOutcomes) {
  auto stops = [](ActionResult wu, ActionResult uso) {
    return [=](const std::string& svc) { return svc == "wuauserv" ? wu : uso; };
  };
  const ActionResult ok_wu = ActionResult::make(ActionStatus::ok, "Stopped service wuauserv.");
  const ActionResult ok_uso = ActionResult::make(ActionStatus::ok, "Stopped service UsoSvc.");
  const ActionResult bad_wu = ActionResult::error("wu broke");
  const ActionResult bad_uso = ActionResult::error("uso broke");

  ActionResult r = pause_update_outcome(stops(ok_wu, ok_uso));
  EXPECT_EQ(detail(r), "Paused Windows Update (stopped wuauserv and UsoSvc).");
  EXPECT_EQ(hint(r),
            "sc start wuauserv & sc start UsoSvc \xE2\x80\x94 or open Windows Update settings.");
  r = pause_update_outcome(stops(ok_wu, bad_uso));
  EXPECT_EQ(status(r), "ok");
  EXPECT_EQ(detail(r), "Partially paused Update: Stopped service wuauserv. Also: uso broke");
  EXPECT_EQ(hint(r), "sc start wuauserv & sc start UsoSvc");
  r = pause_update_outcome(stops(bad_wu, ok_uso));
  EXPECT_EQ(detail(r), "Partially paused Update: Stopped service UsoSvc. Also: wu broke");
  EXPECT_EQ(pause_update_outcome(stops(bad_wu, bad_uso)), bad_wu);

  // Both refused by sc for lack of rights: the first refusal ends the action.
  int calls = 0;
  EXPECT_THROW(pause_update_outcome([&](const std::string& svc) {
                 ++calls;
                 return sc_stop_outcome(svc, 5, "[SC] OpenService FAILED 5:\n\nAccess is denied.");
               }),
               PermissionFailure);
  EXPECT_EQ(calls, 1);
}

TEST(Executor, RecycleBinAndPowerPlanOutcomes) {
  EXPECT_EQ(detail(recycle_bin_outcome(0)), "Emptied the Recycle Bin.");
  const ActionResult e_fail = recycle_bin_outcome(static_cast<std::int32_t>(0x80004005u));
  EXPECT_EQ(status(e_fail), "ok");
  EXPECT_EQ(detail(e_fail), "Emptied the Recycle Bin.");
  EXPECT_EQ(recycle_bin_outcome(-2147467259), e_fail);
  const ActionResult other = recycle_bin_outcome(static_cast<std::int32_t>(0x80070005u));
  EXPECT_EQ(status(other), "error");
  EXPECT_EQ(detail(other), "SHEmptyRecycleBinW returned -2147024891");
  EXPECT_EQ(detail(recycle_bin_outcome(1)), "SHEmptyRecycleBinW returned 1");

  EXPECT_EQ(power_scheme_guid("Saver"), "a1841308-3541-4fab-bc81-f71556f20b4a");
  EXPECT_EQ(power_scheme_guid("BALANCED"), "381b4222-f694-41f0-9685-ff5bb260df2e");
  EXPECT_EQ(power_scheme_guid("performance"), "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c");
  EXPECT_EQ(power_scheme_guid("turbo"), "");
  EXPECT_EQ(detail(power_plan_outcome("Saver", 0, "")), "Set power plan to Saver.");
  EXPECT_EQ(detail(power_plan_outcome("saver", 1, "Invalid Parameters")), "Invalid Parameters");
  EXPECT_EQ(detail(power_plan_outcome("saver", 2, "")), "powercfg failed");
  EXPECT_THROW(power_plan_outcome("saver", 1, "Access Denied."), PermissionFailure);
  try {
    power_plan_outcome("saver", 5, "");
    ADD_FAILURE();
  } catch (const PermissionFailure& e) {
    EXPECT_STREQ(e.what(), "Access denied changing power plan");
  }
}

TEST(Executor, RunCommandGoesThroughTheRunner) {
  ActionResult r = execute("run_command", {{"command", "   "}});
  EXPECT_EQ(status(r), "denied");
  EXPECT_EQ(detail(r), "Need a command.");
  EXPECT_EQ(hint(r), hint_of("run_command"));

  r = execute("run_command", {{"command", "echo hello; exit 0"}});
  EXPECT_EQ(status(r), "ok");
  EXPECT_EQ(detail(r), "hello");
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.command, "echo hello; exit 0");
  EXPECT_EQ(hint(r), hint_of("run_command"));

  r = execute("run_command", {{"command", "taskkill /f /im lsass.exe"}});
  EXPECT_EQ(status(r), "denied");
  EXPECT_EQ(detail(r), "lsass.exe is on the deny list.");
}

TEST(Executor, ElevatedRequestInAnElevatedProcessRunsHereWithoutTheFlag) {
  ScopedEnv env("VEXMOOR_ELEVATED", "1");
  const json::object args{{"command", "echo $PPID"}, {"elevated", true}};
  const ActionResult r = execute("run_command", args);
  EXPECT_EQ(status(r), "ok") << detail(r);
  // The shell's parent is this process: no helper child in between.
  EXPECT_EQ(detail(r), std::to_string(::getpid()));
  // The caller's map is left as it was.
  EXPECT_TRUE(args.at("elevated").as_bool());
  EXPECT_EQ(args.size(), 2u);
}

TEST(Executor, ArgumentRules) {
  const json::value falsy[] = {nullptr, false, 0, 0.0, "", json::array{}, json::object{}};
  for (const auto& v : falsy) EXPECT_FALSE(truthy(&v)) << dump_json(v);
  const json::value truthy_values[] = {true, 1, "no", json::array{0}, json::object{{"a", 1}}, -2.5};
  for (const auto& v : truthy_values) EXPECT_TRUE(truthy(&v)) << dump_json(v);
  EXPECT_FALSE(truthy(nullptr));

  struct Pid {
    json::value v;
    std::optional<std::int64_t> want;
  } pids[] = {{42, 42},       {"42", 42},          {" 7 ", 7},         {"", std::nullopt},
              {"x1", std::nullopt}, {4.0, 4},      {4.5, std::nullopt}, {nullptr, std::nullopt},
              {true, std::nullopt}, {"-3", -3}};
  for (const auto& p : pids) EXPECT_EQ(parse_pid(&p.v), p.want) << dump_json(p.v);
  EXPECT_EQ(parse_pid(nullptr), std::nullopt);
}

// Every way a fix reaches the executor (the card's button, a chat order, a
// confirmation) meets the same check: the runtime names the card's process,
// and the program now on the card's pid is left alone.
class ReusedPidCard : public testing::RuntimeFixture {
 protected:
  void SetUp() override { start_runtime("vexmoor-reused-pid"); }
};

TEST_F(ReusedPidCard, NoWayOfRunningTheFixHitsTheProgramNowOnTheCardsPid) {
  if (::geteuid() != 0 || !aim_next_pid(::getpid()))
    GTEST_SKIP() << "needs root and a writable /proc/sys/kernel/ns_last_pid to reuse a pid";
  TempDir d;
  const fs::path victim = named_sleep(d, "victim-editor");
  Incident card;
  card.id = "reused-pid-card";
  card.status = IncidentStatus::open;
  card.color = Color::red;
  card.primary_process = "victim-editor";
  {
    Child first({victim.string(), "30"});
    ASSERT_TRUE(first.wait_comm("victim-editor"));
    card.primary_pid = first.pid();
  }  // the victim exits before anyone presses the button
  const pid_t p = static_cast<pid_t>(*card.primary_pid);
  card.proposed_actions = {ProposedAction{.action_id = "quit_process",
                                          .args = {{"pid", p}, {"name", "victim-editor"}},
                                          .risk = Risk::quit}};
  boot->create_incident(card);
  auto other = start_on_pid(p, {"/bin/sleep", "30"});
  if (!other) GTEST_SKIP() << "pid " << p << " could not be reused";
  ASSERT_TRUE(other->wait_comm("sleep"));
  const std::string why = "Process " + std::to_string(p) +
                          " is no longer victim-editor: it is now sleep. Nothing was done.";

  const json::object fixed = testing::run_on(loop, rt->cards().fix_incident(rt->current_scope(), card.id));
  const json::array& results = fixed.at("results").as_array();
  ASSERT_EQ(results.size(), 1u) << dump_json(fixed);
  EXPECT_EQ(results[0].at("status"), "error");
  EXPECT_EQ(results[0].at("detail"), json::value(why));

  // A chat order and a confirmation carry only the pid: the card names the
  // process they were meant for.
  for (ActionSource source : {ActionSource::chat, ActionSource::confirm}) {
    TryExecuteArgs a;
    a.incident_id = card.id;
    a.source = source;
    a.chat_imperative = true;
    a.deep_confirmed = source == ActionSource::confirm;
    const ActionResult r = testing::run_on(
        loop, rt->try_execute(ProposedAction{.action_id = "quit_process", .args = {{"pid", p}}}, a));
    EXPECT_EQ(status(r), "error") << word(source);
    EXPECT_EQ(detail(r), why) << word(source);
  }
  testing::drain(loop);
  EXPECT_EQ(::kill(p, 0), 0);  // the unrelated program lives on
  int refused = 0;
  for (const ActionLogRow& row : boot->list_action_log())
    if (row.action_id == "quit_process" && row.status == ActionStatus::error && row.detail == why) ++refused;
  EXPECT_EQ(refused, 3);
}

// Every way a proposal is made stamps the start time of the process it was
// made for: a program of the same name that got the pid later is refused by
// its start time on every way a fix runs, and lives on.
TEST_F(ReusedPidCard, ASameNamedProgramThatGotThePidLaterSurvivesEveryProposal) {
  if (::geteuid() != 0 || !aim_next_pid(::getpid()))
    GTEST_SKIP() << "needs root and a writable /proc/sys/kernel/ns_last_pid to reuse a pid";
  TempDir d;
  // A security product's name makes a chat order wait for an approval card.
  const fs::path guarded = named_sleep(d, "vxdefender");
  pid_t p = 0, q = 0;
  std::string token;
  ProposedAction order;
  double last_start = 0;
  {
    Child first({"/bin/sleep", "30"});
    Child carded({guarded.string(), "30"});
    ASSERT_TRUE(first.wait_comm("sleep"));
    ASSERT_TRUE(carded.wait_comm("vxdefender"));
    p = first.pid();
    q = carded.pid();
    last_start = std::max(*live_identity(p).create_time, *live_identity(q).create_time);
    Sample s;
    s.ts = unix_now();
    s.cpu = 10;
    s.processes = {ProcessSnap{.pid = p, .name = "sleep", .hung = true}};
    // The local diagnosis's card.
    Incident local;
    local.id = "local-card";
    agent::apply_diagnosis(local, agent::local_diagnosis(&s, "hung", ""));
    ASSERT_EQ(local.proposed_actions.size(), 1u);
    boot->create_incident(local);
    // A model's diagnosis, whose proposal names only the pid and the name.
    Diagnosis model;
    model.summary = "sleep is stuck.";
    model.severity = Color::red;
    model.primary_process = "sleep";
    model.primary_pid = p;
    model.proposed_actions = {ProposedAction{.action_id = "quit_process",
                                             .args = {{"pid", p}, {"name", "sleep"}},
                                             .risk = Risk::quit}};
    Incident modelled;
    modelled.id = "model-card";
    agent::apply_diagnosis(modelled, model);
    boot->create_incident(modelled);
    // A model-free chat order.
    std::optional<Diagnosis> said = agent::local_from_chat("kill sleep", &s);
    ASSERT_TRUE(said);
    ASSERT_EQ(said->proposed_actions.size(), 1u);
    order = said->proposed_actions[0];
    // The desk's approval card for a quit the user ordered.
    TryExecuteArgs a;
    a.source = ActionSource::chat;
    a.chat_imperative = true;
    const ActionResult pending = testing::run_on(
        loop, rt->try_execute(ProposedAction{.action_id = "quit_process",
                                             .args = {{"pid", q}, {"name", "vxdefender"}},
                                             .risk = Risk::quit},
                              a));
    ASSERT_EQ(status(pending), "need_deep") << detail(pending);
    token = std::string(pending.extras.at("token").as_string());
  }  // both exit before anyone runs the fixes
  // Later than the start-time slack, unrelated programs of the same names
  // take the pids.
  while (unix_now() < last_start + 2 * START_TIME_SLACK_S)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto other = start_on_pid(p, {"/bin/sleep", "30"});
  auto twin = start_on_pid(q, {guarded.string(), "30"});
  if (!other || !twin) GTEST_SKIP() << "pids " << p << ", " << q << " could not be reused";
  ASSERT_TRUE(other->wait_comm("sleep"));
  ASSERT_TRUE(twin->wait_comm("vxdefender"));
  auto why = [](pid_t pid, const std::string& name) {
    return "Process " + std::to_string(pid) + " (" + name +
           ") is not the one proposed: it started at another time. Nothing was done.";
  };

  for (const char* card : {"local-card", "model-card"}) {
    const json::object fixed = testing::run_on(loop, rt->cards().fix_incident(rt->current_scope(), card));
    const json::array& results = fixed.at("results").as_array();
    ASSERT_EQ(results.size(), 1u) << dump_json(fixed);
    EXPECT_EQ(results[0].at("status"), "error") << card;
    EXPECT_EQ(results[0].at("detail"), json::value(why(p, "sleep"))) << card;
  }
  // Chat orders: the typed one, and one that names only the card's pid.
  for (const ProposedAction& o :
       {order, ProposedAction{.action_id = "quit_process", .args = {{"pid", p}}}}) {
    TryExecuteArgs a;
    a.incident_id = "local-card";
    a.source = ActionSource::chat;
    a.chat_imperative = true;
    const ActionResult r = testing::run_on(loop, rt->try_execute(o, a));
    EXPECT_EQ(status(r), "error") << dump_json(o.args);
    EXPECT_EQ(detail(r), why(p, "sleep")) << dump_json(o.args);
  }
  // The approval card, confirmed now.
  const json::object confirmed = testing::run_on(loop, rt->desk_turns().confirm_action(rt->current_scope(), token));
  EXPECT_EQ(confirmed.at("status"), "error") << dump_json(confirmed);
  EXPECT_EQ(confirmed.at("detail"), json::value(why(q, "vxdefender"))) << dump_json(confirmed);
  testing::drain(loop);
  EXPECT_EQ(::kill(p, 0), 0);  // the unrelated programs live on
  EXPECT_EQ(::kill(q, 0), 0);
  EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), 0);
  EXPECT_EQ(::waitpid(q, nullptr, WNOHANG), 0);
}

// ------------------------------------------------------------- clear_temp

int bind_socket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", p.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void write_file(const fs::path& p, const std::string& text = "x") {
  std::ofstream(p) << text;
}

TEST(Executor, ClearTempRemovesWhatItMayAndKeepsLiveSockets) {
  TempDir outside, temp;
  const fs::path t = temp.path();
  write_file(outside.path() / "keep.txt");
  fs::create_directory(outside.path() / "keepdir");
  write_file(outside.path() / "keepdir" / "inner.txt");

  write_file(t / "a.tmp");
  write_file(t / ".hidden");
  fs::create_directories(t / "nested" / "deeper");
  write_file(t / "nested" / "deeper" / "b.tmp");
  fs::create_symlink(outside.path() / "keep.txt", t / "link-to-file");
  fs::create_directory_symlink(outside.path() / "keepdir", t / "link-to-dir");
  fs::create_symlink(t / "missing", t / "dangling");
  fs::create_directories(t / "agent" / "sub");
  write_file(t / "agent" / "note.txt");
  const int live = bind_socket(t / "agent" / "sub" / "s.sock");
  ASSERT_GE(live, 0);
  const int top = bind_socket(t / "top.sock");
  ASSERT_GE(top, 0);
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  // Leftovers from two days ago; fresh entries are someone's work.
  for (const auto& e : fs::directory_iterator(t)) testing::age_path(e.path(), 2 * 86400.0);

  ScopedEnv e1("TEMP", t.c_str());
  const ActionResult r = execute("clear_temp");
  ::close(live);
  ::close(top);
  EXPECT_EQ(status(r), "ok");
  // Removed: a.tmp, .hidden, nested, three links. In use: agent, top.sock, pipe.
  EXPECT_EQ(detail(r), "Cleared 6 temp items (3 in use).");
  EXPECT_EQ(hint(r), hint_of("clear_temp"));

  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "a.tmp")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "nested")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "link-to-dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dangling")));
  EXPECT_TRUE(fs::exists(t / "agent" / "note.txt"));
  EXPECT_TRUE(fs::is_socket(t / "agent" / "sub" / "s.sock"));
  EXPECT_TRUE(fs::is_socket(t / "top.sock"));
  EXPECT_TRUE(fs::is_fifo(t / "pipe"));
  // Link targets outside the folder are untouched.
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside.path() / "keepdir" / "inner.txt"));
}

TEST(Executor, ClearTempFallsBackToTmpVariableAndReportsAMissingFolder) {
  TempDir temp;
  write_file(temp.path() / "one");
  testing::age_path(temp.path() / "one", 2 * 86400.0);
  {
    ScopedEnv e1("TEMP", "");
    ScopedEnv e2("TMP", temp.path().c_str());
    const ActionResult r = execute("clear_temp");
    EXPECT_EQ(detail(r), "Cleared 1 temp items (0 in use).");
  }
  {
    const std::string missing = (temp.path() / "nope").string();
    ScopedEnv e1("TEMP", missing.c_str());
    const ActionResult r = execute("clear_temp");
    EXPECT_EQ(status(r), "error");
    EXPECT_EQ(detail(r), "Temp folder missing: " + missing);
    EXPECT_EQ(hint(r), hint_of("clear_temp"));
  }
}

}  // namespace
}  // namespace vexmoor::actions
