#include "support/temp_dir.hpp"
#include "vexmoor/terminal/shell.hpp"
#include "vexmoor/platform/dirs.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace vexmoor::terminal {
namespace {

namespace fs = std::filesystem;

std::string status(const ActionResult& r) { return std::string(r.status_word()); }
std::string detail(const ActionResult& r) { return r.detail_text(); }

bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("vx-shell-test") {}
};

TEST(Shell, ResultShapes) {
  struct Case {
    const char* command;
    const char* status;
    const char* detail;
    std::optional<int> returncode;
  } cases[] = {
      {"echo 'Access is denied'", "need_admin", "Access is denied", 0},
      {"echo 'ERROR: Access denied.' >&2; exit 1", "need_admin", "ERROR: Access denied.", 1},
      {"exit 5", "need_admin", "Need administrator rights.", 5},
      {"echo only-warnings >&2", "ok", "Command finished.", 0},
      {"exit 3", "error", "Exit 3", 3},
      {"echo out; echo err >&2; exit 2", "error", "out\nerr", 2},
      {"  printf '  hello  \\n'  ", "ok", "hello", 0},
      {"true", "ok", "Command finished.", 0},
      {"kill -9 $$", "error", "Exit -9", -9},
  };
  for (const auto& c : cases) {
    const ActionResult r = run_command(c.command);
    EXPECT_EQ(status(r), c.status) << c.command;
    EXPECT_EQ(detail(r), c.detail) << c.command;
    ASSERT_TRUE(r.returncode.has_value()) << c.command;
    EXPECT_EQ(*r.returncode, *c.returncode) << c.command;
    EXPECT_EQ(r.command, std::string(trim(c.command))) << c.command;
  }
}

// POSIX exit statuses stop at 255, so the Windows code 740 (elevation
// required) is shaped from a finished run directly.
TEST(Shell, ElevationExitCodeWithoutOutputNeedsAdmin) {
  const ActionResult r = command_result("setup.exe", "", "", 740);
  EXPECT_EQ(status(r), "need_admin");
  EXPECT_EQ(detail(r), "Need administrator rights.");
  EXPECT_EQ(r.returncode, 740);
  EXPECT_EQ(r.command, "setup.exe");
  const ActionResult e = command_result("x", "  \n", "", 7);
  EXPECT_EQ(detail(e), "Exit 7");
}

TEST(Shell, EarlyRefusalsDoNotRun) {
  TempDir d;
  const fs::path marker = d.path() / "ran";
  for (const char* blank : {"", "   ", "\n\t"}) {
    const ActionResult r = run_command(blank);
    EXPECT_EQ(status(r), "error");
    EXPECT_EQ(detail(r), "Need a command.");
    EXPECT_FALSE(r.command.has_value());
  }
  const std::string prefix = "touch " + marker.string() + " #";
  std::string too_long = prefix + std::string(MAX_COMMAND + 1 - prefix.size(), 'a');
  ActionResult r = run_command("  " + too_long + "  ");
  EXPECT_EQ(detail(r), "Command is too long.");
  EXPECT_FALSE(r.command.has_value());
  EXPECT_FALSE(fs::exists(marker));

  // The limit counts code points, not bytes: 8000 two-byte letters run.
  std::string wide = prefix;
  while (code_points(wide) < MAX_COMMAND) wide += "\xC3\xA9";
  ASSERT_EQ(code_points(wide), MAX_COMMAND);
  r = run_command(wide);
  EXPECT_EQ(status(r), "ok") << detail(r);
  EXPECT_TRUE(fs::exists(marker));
}

TEST(Shell, CommandHoldingANulByteIsRefusedNotCutShort) {
  TempDir d;
  const fs::path marker = d.path() / "ran";
  std::string cmd = "touch " + marker.string();
  cmd.push_back('\0');
  cmd += "; echo hidden";
  const ActionResult r = run_command(cmd);
  EXPECT_EQ(status(r), "error");
  EXPECT_EQ(detail(r).rfind("Could not start the command: embedded null byte", 0), 0u) << detail(r);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Shell, LargeOutputOnBothStreamsComesBackWhole) {
  const ActionResult r = run_command(
      "head -c 5000000 /dev/zero | tr '\\0' e >&2; head -c 10485760 /dev/zero | tr '\\0' a; "
      "head -c 3000000 /dev/zero | tr '\\0' f >&2");
  ASSERT_EQ(status(r), "ok");
  const std::string& d = r.detail_text();
  EXPECT_EQ(d.size(), 10485760u);
  EXPECT_EQ(d.find_first_not_of('a'), json::string::npos);
}

TEST(Shell, TimeoutKillsTheWholeProcessGroup) {
  TempDir d;
  const fs::path pidfile = d.path() / "grandchild";
  const std::string cmd = "sleep 60 & echo $! > " + pidfile.string() + "; sleep 60";
  const auto t0 = std::chrono::steady_clock::now();
  const ActionResult r = run_command(cmd, 2.0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(status(r), "error");
  EXPECT_EQ(detail(r), "Command timed out after 2s.");
  EXPECT_FALSE(r.command.has_value());
  EXPECT_LT(took, 30.0);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  if (!gone) ::kill(grandchild, SIGKILL);
}

TEST(Shell, DefaultTimeoutIsNinetySeconds) {
  EXPECT_EQ(TIMEOUT_S, 90.0);
  EXPECT_EQ(MAX_COMMAND, 8000u);
}

TEST(Shell, BackgroundProgramHoldingTheOutputDoesNotHoldTheRun) {
  const auto t0 = std::chrono::steady_clock::now();
  const ActionResult r = run_command("sleep 40 & echo $!");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(status(r), "ok");
  const pid_t bg = std::stoi(detail(r));
  EXPECT_LT(took, 20.0);
  ::kill(bg, SIGKILL);
}

TEST(Shell, BoardDirectoryEnvironmentAndEmptyInput) {
  vexmoor::platform::set_env("VX_SHELL_TEST_MARK", "marker-42");
  ActionResult r = run_command("echo $VX_SHELL_TEST_MARK; pwd");
  EXPECT_EQ(detail(r), "marker-42\n" + fs::current_path().string());
  vexmoor::platform::unset_env("VX_SHELL_TEST_MARK");
  // Standard input is empty, so a reader finishes at once.
  r = run_command("cat; echo read-done");
  EXPECT_EQ(detail(r), "read-done");
}

TEST(Shell, OutputBecomesValidText) {
  const ActionResult r = run_command("printf 'a\\377b\\303\\251'");
  EXPECT_EQ(detail(r), "a\xEF\xBF\xBD" "b\xC3\xA9");
  EXPECT_EQ(to_text("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_text("ok \xF0\x9F\x98\x80"), "ok \xF0\x9F\x98\x80");
}

TEST(Shell, LooksLikeNeedAdmin) {
  struct Case {
    const char* text;
    std::optional<int> code;
    bool want;
  } cases[] = {
      {"", 740, true},
      {"", 5, true},
      {"", 1, false},
      {"", std::nullopt, false},
      {"The requested operation requires elevation.", 1, true},
      {"OpenService FAILED 5:\n\nAccess is denied.", std::nullopt, true},
      {"[WinError 5] nope", 0, true},
      {"System error 5 has occurred.", 2, true},
      {"You do not have enough permissions", 1, true},
      {"Privilege not held.", 0, true},
      {"HRESULT 0x80070005", 0, true},
      {"file not found", 2, false},
      {"error: 50 items", 1, true},  // marker "error: 5" matches as a substring
  };
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_need_admin(c.text, c.code), c.want) << c.text;
}

TEST(Shell, SpawnReportsAMissingProgram) {
  EXPECT_THROW(spawn_and_capture({"/nonexistent/program"}, {}), std::system_error);
}

}  // namespace
}  // namespace vexmoor::terminal
