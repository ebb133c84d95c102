// Linux's own processes are never touched and never blamed; Linux security
// products need the clear ask and the second confirmation.
#include "vexmoor/platform/protected.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vexmoor/actions/consent.hpp"
#include "vexmoor/actions/deny.hpp"
#include "vexmoor/actions/executor.hpp"
#include "vexmoor/agent/diagnosis.hpp"

// Checks that system and security processes are shielded at each step between a request and its
// effect. Plain name and pid rules go through deny_reason, consent through decide, and a real
// child process through execute. Made-up samples then go through local_diagnosis and
// local_from_chat, so a shielded process is not proposed as a target either. The two name tables
// drive the first two tests, and the later ones build their own processes or find them in /proc.
extern char** environ;

namespace vexmoor::platform {
namespace {

namespace fs = std::filesystem;
using actions::deny_reason;

constexpr const char* SYSTEM[] = {
    "systemd", "init", "Xorg", "Xwayland", "gnome-shell", "kwin_wayland", "kwin_x11",
    "plasmashell", "mutter", "sway", "weston", "systemd-logind", "systemd-journald",
    "systemd-udevd", "dbus-daemon", "dbus-broker", "polkitd", "gdm", "sddm", "lightdm", "login",
    "sshd", "NetworkManager", "pipewire", "wireplumber", "pulseaudio"};

// These must stay out of SYSTEM: a confirmed request has to pass for each name here, while no
// confirmation helps a name there.
constexpr const char* SECURITY[] = {
    "clamd", "freshclam", "auditd", "apparmor", "fail2ban-server", "falcon-sensor", "wdavdaemon",
    "mdatp", "sentinelone", "osqueryd", "wazuh-agentd", "ossec", "ossec-agentd", "wazuh-modulesd"};

TEST(LinuxProtected, SystemNamesAreAlwaysDenied) {
  for (const char* name : SYSTEM)
    for (const char* action : {"quit_process", "set_priority", "stop_service", "disable_startup"}) {
      // Even with the clear ask and second confirmation.
      for (bool confirmed : {false, true}) {
        // An empty result means the action may go ahead; otherwise it holds the refusal text.
        const auto r = deny_reason(
            {.name = name, .action_id = action, .user_asked_and_confirmed = confirmed});
        ASSERT_TRUE(r) << name << " " << action;
        EXPECT_EQ(*r, std::string(name) + " is on the deny list.") << action;
      }
    }
  // The kernel keeps 15 characters of a name: "systemd-journal" is journald.
  EXPECT_EQ(deny_reason({.name = "systemd-journal", .action_id = "quit_process"}),
            "systemd-journal is on the deny list.");
  // Names merely alike are not protected.
  for (const char* name : {"systemd-fake-helper", "xorg-tool", "my-gnome-shell", "sshd2", "inits"})
    EXPECT_EQ(deny_reason({.name = name, .action_id = "quit_process"}), std::nullopt) << name;
}

TEST(LinuxProtected, SecurityProductsNeedTheClearAskAndSecondConfirm) {
  const Settings settings{};
  for (const char* name : SECURITY) {
    EXPECT_TRUE(actions::is_security_process(name)) << name;
    const auto r = deny_reason({.name = name, .action_id = "quit_process"});
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, std::string(name) +
                      " is a security product \xE2\x80\x94 needs a clear ask and a second confirm.");
    // Only the confirmation flag differs from the refused request above, so the flag alone lifts
    // the refusal.
    EXPECT_EQ(deny_reason({.name = name, .action_id = "quit_process",
                           .user_asked_and_confirmed = true}),
              std::nullopt)
        << name;
    // A button press that would quit any other process at once waits for
    // the second confirmation here.
    const ProposedAction quit{.action_id = "quit_process",
                              .args = {{"pid", 4242}, {"name", name}},
                              .risk = Risk::quit};
    EXPECT_EQ(actions::decide(quit, {.source = actions::ActionSource::card_fix, .settings = settings}),
              actions::Consent::need_deep)
        << name;
    // A service action carries its target under "service" instead of "name" and has no pid.
    const ProposedAction stop{.action_id = "stop_service", .args = {{"service", name}}};
    EXPECT_EQ(actions::decide(stop, {.source = actions::ActionSource::chat, .settings = settings,
                                     .deep_confirmed = true}),
              actions::Consent::ok);
  }
  // The control case: same action, source and risk as the security products' quit, so only the
  // name can explain why no second confirmation is asked for.
  const ProposedAction other{.action_id = "quit_process",
                             .args = {{"pid", 4242}, {"name", "gedit"}},
                             .risk = Risk::quit};
  EXPECT_EQ(actions::decide(other, {.source = actions::ActionSource::card_fix, .settings = settings}),
            actions::Consent::ok);
}

// The first kernel thread visible here (a child of kthreadd), or 0.
std::int64_t a_kernel_thread() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    // Entries such as "self" or "meminfo" are not processes, and pid 2 is kthreadd itself, whose
    // children are wanted.
    if (n.find_first_not_of("0123456789") != std::string::npos || n == "2") continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    // A process can end between the listing and this read; it is passed over.
    if (!std::getline(in, line)) continue;
    // The name in parentheses may itself hold spaces or ")", so the fields are counted from the
    // last ")". From "57 (kworker/0:1) I 2 0" the rest is "I 2 0", giving state "I" and parent 2.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long long ppid = -1;
    rest >> state >> ppid;
    if (ppid == 2) return std::stoll(n);
  }
  return 0;
}

TEST(LinuxProtected, KernelThreadsInitAndTheSessionLeaderAreProtectedIds) {
  const auto ours = actions::protected_pids();
  EXPECT_TRUE(ours.count(1));
  EXPECT_TRUE(ours.count(getsid(0))) << "the board's session leader";
  const std::int64_t kthread = a_kernel_thread();
  // In a container the kernel's threads are usually hidden. The checks on pid 1 and the session
  // leader have already run by then.
  if (kthread == 0) GTEST_SKIP() << "no kernel thread is visible in this process namespace";
  EXPECT_TRUE(ours.count(kthread));
  EXPECT_TRUE(is_kernel_or_init_pid(kthread));
  // The refusal text names the PID and not the deny list, so it is the id that decides here.
  EXPECT_EQ(deny_reason({.pid = kthread, .name = "kworker/0:1", .action_id = "set_priority"}),
            "PID " + std::to_string(kthread) + " is a kernel/system process.");
  EXPECT_FALSE(is_kernel_or_init_pid(getpid()));
}

// A real process whose name is gnome-shell: a copy of sleep under that name.
class NamedProcess {
 public:
  // The kernel takes a process's name from the file it executes, so the copy's file name does the
  // disguising. Names over 15 characters would be cut in comm and never match, leaving the wait to
  // run its full 500 rounds of 5 ms, about 2.5 seconds.
  NamedProcess(const fs::path& dir, const std::string& name) {
    const fs::path exe = dir / name;
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    const char* argv[] = {exe.c_str(), "60", nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    // Until exec has happened the child still carries the test's name.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
      std::string c;
      std::getline(comm, c);
      if (c == name) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~NamedProcess() {
    // The guard matters: kill with -1 would signal every process this user may signal. Waiting
    // after the kill reaps the child, so no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool alive() const {
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
    // ended.
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(LinuxProtected, ARunningDesktopShellIsNeitherQuitNorLowered) {
  // Declared before the process, so it is destroyed after it: the child is gone before the folder
  // holding its executable.
  testing::TempDir dir("vx-protected");
  NamedProcess shell(dir.path(), "gnome-shell");
  ASSERT_GT(shell.pid(), 0);
  EXPECT_TRUE(actions::is_system_process("gnome-shell"));
  for (const char* action : {"quit_process", "set_priority"}) {
    // Named wrongly by the caller, the live name still decides.
    for (const char* given : {"gnome-shell", "harmless"}) {
      // Confirmation is given, so a missing one cannot be what causes the denial.
      const auto r = actions::execute(action, {{"pid", shell.pid()}, {"name", given}},
                                              {.user_asked_and_confirmed = true});
      EXPECT_EQ(r.status, actions::ActionStatus::denied) << action << " " << given;
      EXPECT_EQ(r.detail_text(), "gnome-shell is on the deny list.") << action;
    }
  }
  // Asks the child itself, since a denied status alone would not show that no signal was sent.
  EXPECT_TRUE(shell.alive());
}

// The default memory of 1 MiB is negligible beside the 8 GiB in busy(), so such a process stands
// out by CPU alone.
ProcessSnap proc(std::int64_t pid, const char* name, double cpu, std::int64_t rss = 1 << 20) {
  return ProcessSnap{.pid = pid, .name = name, .cpu = cpu, .rss = rss};
}

Sample busy(std::vector<ProcessSnap> ps) {
  Sample s;
  s.cpu = 95.0;
  s.ram_percent = 90.0;
  // The LL suffix is needed: 8 << 30 does not fit in a 32-bit int.
  s.ram_total_bytes = 8LL << 30;
  s.processes = std::move(ps);
  return s;
}

TEST(LinuxProtected, LocalDiagnosisLooksPastTheDesktopShell) {
  // The shell on top: the next process is the one blamed and acted on.
  Sample s = busy({proc(91001, "gnome-shell", 90.0), proc(91002, "gzip", 60.0)});
  Diagnosis d = agent::local_diagnosis(&s, "cpu_spike", "CPU high");
  EXPECT_EQ(d.summary, "gzip is using 60% CPU.");
  EXPECT_EQ(d.primary_pid, 91002);
  // Must stop the test on failure, as the next line indexes the first action.
  ASSERT_EQ(d.proposed_actions.size(), 1u);
  EXPECT_EQ(d.proposed_actions[0].args.at("name"), "gzip");

  // Nothing but system processes: named, but nothing is proposed against them.
  struct Case {
    std::vector<ProcessSnap> procs;
    const char* summary;
  } cases[] = {
      {{proc(91001, "gnome-shell", 90.0)}, "gnome-shell is using 90% CPU."},
      {{proc(91003, "Xorg", 10.0, 3LL << 30)}, "Xorg is holding 3.0 GB of RAM."},
  };
  // Both cases report a CPU spike, yet Xorg at 10% CPU with 3 of 8 GiB is described by its memory.
  for (const Case& c : cases) {
    Sample only = busy(c.procs);
    Diagnosis o = agent::local_diagnosis(&only, "cpu_spike", "CPU high");
    EXPECT_EQ(o.summary, c.summary);
    EXPECT_TRUE(o.proposed_actions.empty()) << c.summary;
  }

  // A chat order to quit the top process never reaches the shell.
  Sample chat = busy({proc(91001, "gnome-shell", 90.0)});
  EXPECT_FALSE(agent::local_from_chat("kill gnome-shell", &chat));
}

}  // namespace
}  // namespace vexmoor::platform
