#include "vexmoor/actions/deny.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace vexmoor::actions {
namespace {

const std::string kSecurityTail =
    " is a security product \xE2\x80\x94 needs a clear ask and a second confirm.";
const std::string kSecurityCommand =
    "This command touches a security product \xE2\x80\x94 needs a clear ask and a second confirm.";

TEST(Deny, TablesHaveTheirSizes) {
  EXPECT_EQ(ALWAYS_DENY_NAMES.size(), 17u);
  EXPECT_EQ(SECURITY_NAMES.size(), 20u);
  EXPECT_EQ(SECURITY_FRAGMENTS.size(), 17u);
  EXPECT_EQ(DESTRUCTIVE_SECURITY_ACTIONS.size(), 4u);
  EXPECT_EQ(KILL_MARKERS.size(), 6u);
}

TEST(Deny, NormalizeTrimsAndLowers) {
  EXPECT_EQ(normalize_name("  Explorer.EXE\t\n"), "explorer.exe");
  EXPECT_EQ(normalize_name(""), "");
  EXPECT_EQ(normalize_name("   "), "");
}

TEST(Deny, SecurityProcessByNameAndFragment) {
  struct Case {
    const char* name;
    bool security;
  } cases[] = {
      {"msmpeng.exe", true},      {"MsMpEng.EXE", true},  {"  avp.exe ", true},
      {"reset.exe", true},        // contains "eset"
      {"Windows Defender", true}, {"CrowdStrike Falcon", true},
      {"cb.exe", true},           {"WinDefend", false},   {"chrome.exe", false},
      {"", false},                {"sentinelagent.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_security_process(c.name), c.security) << c.name;
}

TEST(Deny, ProcessNameFromArgs) {
  EXPECT_EQ(process_name_from_args(json::object{{"name", "a"}, {"process", "b"}}), "a");
  EXPECT_EQ(process_name_from_args(json::object{{"name", ""}, {"process", "b"}}), "b");
  EXPECT_EQ(process_name_from_args(json::object{{"name", nullptr}, {"service", "svc"}}), "svc");
  EXPECT_EQ(process_name_from_args(json::object{{"pid", 4}}), "");
  EXPECT_EQ(process_name_from_args(nullptr), "");
}

TEST(Deny, NeedsSecurityConfirmOnlyForDestructiveActions) {
  EXPECT_TRUE(needs_security_confirm("quit_process", "MSMPENG.exe"));
  EXPECT_TRUE(needs_security_confirm("stop_service", "Sophos Agent"));
  EXPECT_FALSE(needs_security_confirm("clear_temp", "msmpeng.exe"));
  EXPECT_FALSE(needs_security_confirm("stop_service", "WinDefend"));
}

TEST(Deny, ProtectedPidsHoldKernelOwnAndParent) {
  const auto pids = protected_pids();
  for (auto p : ALWAYS_DENY_PIDS) EXPECT_TRUE(pids.count(p));
  EXPECT_TRUE(pids.count(::getpid()));
  EXPECT_TRUE(pids.count(::getppid()));
  const auto more = protected_pids({777777});
  EXPECT_TRUE(more.count(777777));
  EXPECT_FALSE(pids.count(777777));
}

TEST(Deny, CommandDenyReasons) {
  struct Case {
    const char* command;
    bool flag;
    std::optional<std::string> reason;
  } cases[] = {
      {"   ", false, "Need a command."},
      {"", true, "Need a command."},
      {"taskkill /f /im lsass.exe", false, "lsass.exe is on the deny list."},
      {"Stop-Process -Name Explorer", false, "explorer is on the deny list."},
      {"kill\t-9 csrss", false, "csrss is on the deny list."},
      {"Get-Process lsass", false, std::nullopt},
      {"taskkill /im notepad.exe", false, std::nullopt},
      {"Set-MpPreference -DisableRealtimeMonitoring $true", false, kSecurityCommand},
      {"Set-MpPreference -DisableRealtimeMonitoring $true", true, std::nullopt},
      {"sc stop WinDefend", false, kSecurityCommand},
      {"echo defender", false, kSecurityCommand},
      {"ls -la", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_deny_reason(c.command, c.flag), c.reason) << c.command;
}

TEST(Deny, CommandLooksSecurity) {
  EXPECT_TRUE(command_looks_security("Get-MpPreference"));
  EXPECT_TRUE(command_looks_security("reg add ...\\TamperProtection"));
  EXPECT_FALSE(command_looks_security(""));
  EXPECT_FALSE(command_looks_security("dir C:\\"));
}

TEST(Deny, DenyReasonTable) {
  const std::int64_t self = ::getpid();
  const std::int64_t parent = ::getppid();
  struct Case {
    DenyQuery q;
    std::optional<std::string> reason;
  } cases[] = {
      {{.pid = 4, .name = "notepad.exe", .action_id = "quit_process"},
       "PID 4 is a kernel/system process."},
      {{.pid = 0, .action_id = "set_priority"}, "PID 0 is a kernel/system process."},
      {{.pid = self, .name = "x", .action_id = "quit_process"}, "Refusing to touch this health app."},
      {{.pid = parent, .action_id = "set_priority"}, "Refusing to touch this health app."},
      {{.pid = 555, .action_id = "quit_process", .our_pids = std::set<std::int64_t>{555}},
       "Refusing to touch this health app."},
      {{.name = "Explorer.EXE", .action_id = "quit_process"}, "Explorer.EXE is on the deny list."},
      {{.name = "  lsass ", .action_id = "clear_temp"}, "  lsass  is on the deny list."},
      {{.name = "msmpeng.exe", .action_id = "set_priority"}, "msmpeng.exe" + kSecurityTail},
      {{.name = "reset.exe", .action_id = "quit_process"}, "reset.exe" + kSecurityTail},
      {{.name = "msmpeng.exe", .action_id = "set_priority", .user_asked_and_confirmed = true},
       std::nullopt},
      {{.name = "msmpeng.exe", .action_id = "clear_temp"}, std::nullopt},
      {{.name = "WinDefend", .action_id = "stop_service"}, std::nullopt},
      {{.pid = 999999, .name = "notepad", .action_id = "quit_process"}, std::nullopt},
      // Host commands: only the command rules apply, pid and name lists do not.
      {{.pid = 4, .action_id = "run_command", .command = "echo hi"}, std::nullopt},
      {{.action_id = "run_command", .command = "  "}, "Need a command."},
      {{.name = "taskkill /im lsass.exe", .action_id = "run_command"},
       "lsass.exe is on the deny list."},
      {{.action_id = "run_command", .command = "Set-MpPreference -X"}, kSecurityCommand},
      {{.action_id = "run_command", .user_asked_and_confirmed = true,
        .command = "Set-MpPreference -X"},
       std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deny_reason(c.q), c.reason) << c.q.action_id << " " << c.q.name << " " << c.q.command;
}

}  // namespace
}  // namespace vexmoor::actions
