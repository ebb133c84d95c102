#include "support/temp_dir.hpp"
#include "vexmoor/terminal/elevate.hpp"
#include "vexmoor/actions/executor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vexmoor/base/record_json.hpp"
#include "vexmoor/terminal/shell.hpp"
#include "vexmoor/platform/dirs.hpp"

namespace vexmoor::terminal {
namespace {

namespace fs = std::filesystem;

std::string status(const json::object& r) { return std::string(r.at("status").as_string()); }
std::string detail(const json::object& r) { return std::string(r.at("detail").as_string()); }
std::string status(const ActionResult& r) { return std::string(r.status_word()); }
std::string detail(const ActionResult& r) { return r.detail_text(); }

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("vx-elev-test") {}
};

using testing::read_file;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script, "sh"}; }

const json::object kJob{{"action_id", "run_command"},
                        {"args", json::object{{"command", "true"}, {"elevated", true}}}};

TEST(Elevate, PsQuote) {
  EXPECT_EQ(ps_quote("C:\\Users\\O'Neil"), "'C:\\Users\\O''Neil'");
  EXPECT_EQ(ps_quote(""), "''");
  EXPECT_EQ(ps_quote("''"), "''''''");
}

TEST(Elevate, WindowsLauncherScript) {
  EXPECT_EQ(windows_launch_script("C:\\Vexmoor\\vexmoor.exe", "C:\\T\\vx-elev-1\\job.json",
                                  "C:\\T\\vx-elev-1\\result.json", "C:\\Vex'moor"),
            "Start-Process -FilePath 'C:\\Vexmoor\\vexmoor.exe' -ArgumentList '-m', "
            "'vexmoor.terminal.helper', 'C:\\T\\vx-elev-1\\job.json', "
            "'C:\\T\\vx-elev-1\\result.json' -WorkingDirectory 'C:\\Vex''moor' -Verb RunAs -Wait "
            "-WindowStyle Hidden");
}

TEST(Elevate, IsElevated) {
  const char* old = std::getenv("VEXMOOR_ELEVATED");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  vexmoor::platform::set_env("VEXMOOR_ELEVATED", "1");
  EXPECT_TRUE(is_elevated());
  vexmoor::platform::set_env("VEXMOOR_ELEVATED", "0");
  EXPECT_EQ(is_elevated(), ::geteuid() == 0);
  vexmoor::platform::unset_env("VEXMOOR_ELEVATED");
  EXPECT_EQ(is_elevated(), ::geteuid() == 0);
  if (saved) vexmoor::platform::set_env("VEXMOOR_ELEVATED", saved->c_str());
}

TEST(Elevate, RunElevatedJobInAnElevatedProcessRunsHere) {
  vexmoor::platform::set_env("VEXMOOR_ELEVATED", "1");
  const ActionResult r =
      actions::run_elevated_job("run_command", {{"command", "echo $PPID"}, {"elevated", true}});
  vexmoor::platform::unset_env("VEXMOOR_ELEVATED");
  EXPECT_EQ(status(r), "ok");
  EXPECT_EQ(detail(r), std::to_string(::getpid()));
}

TEST(Elevate, GrantSharedModes) {
  TempDir d;
  const fs::path dir = d.path() / "job";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  std::ofstream(dir / "job.json") << "{}";
  std::ofstream(dir / "result.json") << "";
  fs::permissions(dir / "job.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir / "result.json", fs::perms::owner_read | fs::perms::owner_write);
  grant_shared(dir);
  grant_shared(dir / "job.json");
  grant_shared(dir / "result.json");
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(mode_of(dir / "job.json"), 0644u);
  // The helper child runs as root: no other account may write a result.
  EXPECT_EQ(mode_of(dir / "result.json"), 0644u);
  grant_shared(dir / "missing.json");  // ignored

  // A link planted as the result file never widens its target.
  const fs::path target = d.path() / "secret";
  std::ofstream(target) << "s";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path other = d.path() / "other";
  fs::create_directory(other);
  fs::create_symlink(target, other / "result.json");
  grant_shared(other / "result.json");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(Elevate, ReadResultJson) {
  TempDir d;
  const fs::path p = d.path() / "result.json";
  const ReadOptions quick{.attempts = 3, .delay = 0.01};
  EXPECT_EQ(read_result_json(p, quick), std::nullopt);  // missing
  std::ofstream(p) << "";
  EXPECT_EQ(read_result_json(p, quick), std::nullopt);  // empty
  std::ofstream(p) << "[1, 2]";
  EXPECT_EQ(read_result_json(p, quick), std::nullopt);  // not a map
  std::ofstream(p) << R"({"status": "", "detail": "x"})";
  EXPECT_EQ(read_result_json(p, quick), std::nullopt);  // no status
  std::ofstream(p) << "{broken";
  auto bad = read_result_json(p, quick);
  ASSERT_TRUE(bad);
  EXPECT_EQ(status(*bad), "error");
  EXPECT_EQ(detail(*bad).rfind("Could not read administrator result: JSONDecodeError: ", 0), 0u)
      << detail(*bad);
  std::ofstream(p) << R"({"status": "ok", "detail": "fine", "undo_hint": "h"})";
  auto good = read_result_json(p, {.attempts = 0});
  ASSERT_TRUE(good);
  EXPECT_EQ(detail(*good), "fine");
  EXPECT_EQ(good->undo_hint, "h");
  // A map whose status is not one of the statuses is not taken for a result.
  std::ofstream(p) << R"({"status": "done", "detail": "forged"})";
  auto odd = read_result_json(p, quick);
  ASSERT_TRUE(odd);
  EXPECT_EQ(status(*odd), "error");
  EXPECT_EQ(detail(*odd), "Could not read administrator result: ValueError: unknown status \"done\"");
}

TEST(Elevate, LauncherOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    const char* status;
    std::string detail_prefix;
  } cases[] = {
      {"prompt dismissed with text", sh("echo 'Request dismissed' >&2; exit 126"), "cancelled",
       "Request dismissed"},
      {"prompt dismissed silently", sh("exit 126"), "cancelled",
       "Administrator prompt was dismissed or failed."},
      {"child wrote nothing", {"/bin/true"}, "error", "Elevated helper returned nothing."},
      {"child wrote nothing but the launcher spoke", sh("echo 'helper crashed'"), "error",
       "helper crashed"},
      {"unreadable result", sh("printf '{broken' > \"$2\""), "error",
       "Could not read administrator result: JSONDecodeError: "},
      {"result written", sh("printf '{\"status\":\"ok\",\"detail\":\"fine\"}' > \"$2\"; exit 3"),
       "ok", "fine"},
      {"launcher missing", {"/nonexistent/pkexec"}, "error", "Administrator run failed: OSError: "},
  };
  for (const auto& c : cases) {
    const ActionResult r = launch_elevated(kJob, {.launcher = c.launcher});
    EXPECT_EQ(status(r), c.status) << c.name;
    EXPECT_EQ(detail(r).rfind(c.detail_prefix, 0), 0u) << c.name << ": " << detail(r);
  }
}

TEST(Elevate, LauncherTimeLimitIsTheJobTimeoutPlusThirty) {
  // A job time-out of -29 s leaves the launcher one second.
  const ActionResult r = launch_elevated(kJob, {.timeout = -29.0, .launcher = sh("sleep 20")});
  EXPECT_EQ(status(r), "error");
  EXPECT_EQ(detail(r).rfind("Administrator run failed: TimeoutExpired: ", 0), 0u) << detail(r);
}

TEST(Elevate, TheJobGoesOnStandardInputAndTheFolderIsRemoved) {
  ASSERT_TRUE(job_on_stdin()) << "pkexec passes its standard input on to the helper";
  TempDir d;
  const fs::path record = d.path() / "record";
  // Records the arguments, the folder's entries, the working folder and the
  // job as the helper would read it.
  const std::string script = "{ echo \"$1\"; echo \"$2\"; ls -A \"$(dirname \"$2\")\" | tr '\\n' ' ';"
                             " echo; pwd; cat; } > " + record.string();
  set_root_folder(d.path());
  const ActionResult r = launch_elevated(kJob, {.launcher = sh(script)});
  set_root_folder(std::nullopt);
  EXPECT_EQ(status(r), "error");  // nothing written back
  std::istringstream lines(read_file(record));
  std::string job, result, entries, cwd, content;
  std::getline(lines, job);
  std::getline(lines, result);
  std::getline(lines, entries);
  std::getline(lines, cwd);
  std::getline(lines, content, '\0');
  EXPECT_EQ(job, "-");
  const fs::path folder = fs::path(result).parent_path();
  EXPECT_EQ(folder.filename().string().rfind("vx-elev-", 0), 0u) << result;
  EXPECT_EQ(fs::path(result).filename(), "result.json");
  // No job file lies around for this account to change before root reads it.
  EXPECT_EQ(entries, "result.json ");
  EXPECT_EQ(fs::path(cwd), d.path());
  EXPECT_EQ(parse_json(content), json::value(kJob));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace vexmoor::terminal
