// The helper child is run as a real subprocess: this test program itself
// answers "-m vexmoor.terminal.helper <job> <result>" the way the entry point
// does, and the real program is used too when it has been built.
#include "support/temp_dir.hpp"
#include "vexmoor/app/helper.hpp"

#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmoor/actions/executor.hpp"
#include "vexmoor/base/record_json.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/terminal/elevate.hpp"
#include "vexmoor/terminal/shell.hpp"

extern char** environ;

namespace vexmoor::terminal {
namespace {

namespace fs = std::filesystem;

std::string status(const json::object& r) { return std::string(r.at("status").as_string()); }
std::string detail(const json::object& r) { return std::string(r.at("detail").as_string()); }
std::string status(const ActionResult& r) { return std::string(r.status_word()); }
std::string detail(const ActionResult& r) { return r.detail_text(); }

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("vx-helper-test") {}
};

using testing::read_file;

std::vector<std::string> self_helper() {
  return {platform::own_executable().string(), "-m", std::string(HELPER_MODULE)};
}

struct ChildRun {
  int code;
  std::string result;
};

// Runs the helper child on a job text; returns its exit code and result file.
ChildRun run_child(const std::string& job_text, std::vector<std::string> helper = self_helper()) {
  TempDir d;
  const fs::path job = d.path() / "job.json", result = d.path() / "result.json";
  std::ofstream(job) << job_text;
  std::ofstream(result) << "";
  helper.push_back(job.string());
  helper.push_back(result.string());
  const SpawnOutcome o = spawn_and_capture(helper, {.timeout = 60.0});
  return {o.returncode, read_file(result)};
}

// Runs the helper child with its job on standard input, as the board does.
ChildRun run_child_stdin(const std::string& job_text,
                         std::vector<std::string> helper = self_helper()) {
  TempDir d;
  const fs::path result = d.path() / "result.json";
  std::ofstream(result) << "";
  helper.push_back("-");
  helper.push_back(result.string());
  const SpawnOutcome o = spawn_and_capture(helper, {.timeout = 60.0, .input = job_text});
  return {o.returncode, read_file(result)};
}

// The real program when it has been built.
std::optional<fs::path> built_program() {
  const fs::path program = fs::path(VEXMOOR_BINARY_DIR) / "vexmoor";
  if (!fs::exists(program)) return std::nullopt;
  return program;
}

json::object parsed(const std::string& text) {
  auto v = parse_json(text);
  return v && v->is_object() ? v->as_object() : json::object{};
}

TEST(Helper, FewerThanTwoArgumentsExitTwoAndWriteNothing) {
  EXPECT_EQ(app::helper_main({}), 2);
  TempDir d;
  const fs::path job = d.path() / "job.json";
  std::ofstream(job) << R"({"action_id":"clear_temp","args":{}})";
  const SpawnOutcome o = spawn_and_capture(
      {platform::own_executable().string(), "-m", std::string(HELPER_MODULE), job.string()},
      {.timeout = 60.0});
  EXPECT_EQ(o.returncode, 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

TEST(Helper, RunsTheJobElevatedAndWritesTheResult) {
  const ChildRun c = run_child(
      R"({"action_id":"run_command","args":{"command":"echo $VEXMOOR_ELEVATED","elevated":true}})");
  EXPECT_EQ(c.code, 0);
  const json::object r = parsed(c.result);
  EXPECT_EQ(status(r), "ok") << c.result;
  EXPECT_EQ(detail(r), "1");
  EXPECT_EQ(r.at("command").as_string(), "echo $VEXMOOR_ELEVATED");
  EXPECT_TRUE(r.contains("undo_hint"));
}

TEST(Helper, UnknownActionIsAnErrorResult) {
  const ChildRun c = run_child(R"({"action_id":"format_disk","args":{}})");
  EXPECT_EQ(c.code, 0);
  const json::object r = parsed(c.result);
  EXPECT_EQ(status(r), "error");
  EXPECT_EQ(detail(r), "Unknown action format_disk");
  const ChildRun empty = run_child("{}");
  EXPECT_EQ(detail(parsed(empty.result)), "Unknown action ");
}

TEST(Helper, DenyRulesUseTheChildsOwnProcesses) {
  // This test process started the child, so the child refuses to touch it.
  const ChildRun c = run_child(R"({"action_id":"quit_process","args":{"pid":)" +
                               std::to_string(::getpid()) + "}}");
  const json::object r = parsed(c.result);
  EXPECT_EQ(status(r), "denied") << c.result;
  EXPECT_EQ(detail(r), "Refusing to touch this health app.");
}

TEST(Helper, MalformedJobsWriteAnErrorAndExitOne) {
  struct Case {
    const char* job;
    const char* prefix;
  } cases[] = {
      {"{not json", "JSONDecodeError: "},
      {"[1,2]", "ValueError: "},
      {R"({"action_id":"clear_temp","args":[1]})", "ValueError: "},
  };
  for (const auto& c : cases) {
    const ChildRun run = run_child(c.job);
    EXPECT_EQ(run.code, 1) << c.job;
    const json::object r = parsed(run.result);
    EXPECT_EQ(status(r), "error") << run.result;
    EXPECT_EQ(detail(r).rfind(c.prefix, 0), 0u) << detail(r);
  }
}

TEST(Helper, MissingJobFileWritesAnError) {
  TempDir d;
  const fs::path result = d.path() / "result.json";
  std::ofstream(result) << "";
  const SpawnOutcome o =
      spawn_and_capture({platform::own_executable().string(), "-m", std::string(HELPER_MODULE),
                         (d.path() / "absent.json").string(), result.string()},
                        {.timeout = 60.0});
  EXPECT_EQ(o.returncode, 1);
  EXPECT_EQ(status(parsed(read_file(result))), "error");
  struct stat st{};
  ::stat(result.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Helper, LaunchElevatedThroughTheHelperChild) {
  ActionResult r = launch_elevated(
      {{"action_id", "run_command"},
       {"args", json::object{{"command", "echo from-helper"}, {"elevated", true}}}},
      {.launcher = self_helper()});
  EXPECT_EQ(status(r), "ok");
  EXPECT_EQ(detail(r), "from-helper");
  r = launch_elevated({{"action_id", "nope"}, {"args", json::object{}}},
                      {.launcher = self_helper()});
  EXPECT_EQ(detail(r), "Unknown action nope");
}

TEST(Helper, TheBuiltProgramRoutesTheHelperMode) {
  const fs::path program = fs::path(VEXMOOR_BINARY_DIR) / "vexmoor";
  if (!fs::exists(program)) GTEST_SKIP() << "the vexmoor program is not part of this build";
  const ChildRun c = run_child(R"({"action_id":"format_disk","args":{"elevated":true}})",
                               {program.string(), "-m", std::string(HELPER_MODULE)});
  EXPECT_EQ(c.code, 0);
  const json::object r = parsed(c.result);
  EXPECT_EQ(status(r), "error") << c.result;
  EXPECT_EQ(detail(r), "Unknown action format_disk");
}

TEST(Helper, TheBuiltProgramReadsItsJobFromStandardInput) {
  const auto program = built_program();
  if (!program) GTEST_SKIP() << "the vexmoor program is not part of this build";
  const std::vector<std::string> helper{program->string(), "-m", std::string(HELPER_MODULE)};
  ChildRun c = run_child_stdin(
      R"({"action_id":"run_command","args":{"command":"echo via-stdin","elevated":true}})", helper);
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(status(parsed(c.result)), "ok") << c.result;
  EXPECT_EQ(detail(parsed(c.result)), "via-stdin");
  // Through the board's own launch, with a launcher that is not pkexec.
  const ActionResult r = launch_elevated(
      {{"action_id", "run_command"},
       {"args", json::object{{"command", "echo launched"}, {"elevated", true}}}},
      {.launcher = helper});
  EXPECT_EQ(status(r), "ok") << detail(r);
  EXPECT_EQ(detail(r), "launched");
  // No job at all on standard input is an error result, not a run.
  c = run_child_stdin("", helper);
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(status(parsed(c.result)), "error") << c.result;
}

// A process of this test that runs until it is killed.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    char sleep[] = "/bin/sleep", secs[] = "60";
    char* argv[] = {sleep, secs, nullptr};
    if (::posix_spawn(&pid, sleep, nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Sleeper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool alive() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

TEST(Helper, TheBoardsProtectedIdsFromTheJobAreRefusedToo) {
  Sleeper board;  // stands for the board, which is not the helper's parent under pkexec
  ASSERT_GT(board.pid, 0);
  const std::string job = R"({"action_id":"quit_process","args":{"pid":)" +
                          std::to_string(board.pid) + R"(,"name":"sleep","elevated":true},)";
  const auto program = built_program();
  std::vector<std::string> helper = self_helper();
  if (program) helper = {program->string(), "-m", std::string(HELPER_MODULE)};
  ChildRun c = run_child_stdin(job + R"("protected_pids":[)" + std::to_string(board.pid) + "]}",
                               helper);
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(status(parsed(c.result)), "denied") << c.result;
  EXPECT_EQ(detail(parsed(c.result)), "Refusing to touch this health app.");
  EXPECT_TRUE(board.alive());
  for (const char* bad : {R"("protected_pids":"1"})", R"("protected_pids":["x"]})",
                          R"("protected_pids":[1.5]})"}) {
    c = run_child_stdin(job + bad, helper);
    EXPECT_EQ(c.code, 1) << bad;
    EXPECT_EQ(detail(parsed(c.result)).rfind("ValueError: ", 0), 0u) << c.result;
    EXPECT_TRUE(board.alive());
  }
}

// An elevated request from a board without administrator rights: the deny
// rules answer before any prompt, and a job that passes them names the
// board's protected ids. Run in a child that is not root, with a stand-in
// pkexec on PATH that records what it was handed.
TEST(Helper, AnElevatedRequestIsCheckedBeforeThePromptAndCarriesTheBoardsIds) {
  TempDir d;
  fs::permissions(d.path(), fs::perms::all);
  const fs::path bin = d.path() / "bin", record = d.path() / "pkexec-job";
  fs::create_directory(bin);
  fs::permissions(bin, fs::perms::all);
  std::ofstream(bin / "pkexec") << "#!/bin/sh\ncat > " << record.string() << "\nexit 126\n";
  fs::permissions(bin / "pkexec", fs::perms::all);
  Sleeper victim;
  ASSERT_GT(victim.pid, 0);

  auto run_as_board = [&](const std::string& action) {
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    vexmoor::platform::set_env("PATH", (bin.string() + ":" + saved).c_str());
    vexmoor::platform::unset_env("VEXMOOR_ELEVATED");
    const SpawnOutcome o = spawn_and_capture(
        {platform::own_executable().string(), "--execute-unprivileged", action}, {.timeout = 60.0});
    vexmoor::platform::set_env("PATH", saved.c_str());
    auto v = parse_json(o.out);
    EXPECT_TRUE(v && v->is_object()) << o.out << o.err;
    return v && v->is_object() ? v->as_object() : json::object{};
  };

  // The board's own process: denied at once, no prompt.
  json::object r = run_as_board(R"({"action_id":"quit_process","args":{"pid":"self","elevated":true}})");
  EXPECT_EQ(status(r), "denied");
  EXPECT_EQ(detail(r), "Refusing to touch this health app.");
  EXPECT_FALSE(fs::exists(record));

  // Another process: the prompt is asked for, with the job on its standard
  // input listing the board's protected ids; dismissing it cancels.
  r = run_as_board(R"({"action_id":"set_priority","args":{"pid":)" + std::to_string(victim.pid) +
                   R"(,"elevated":true}})");
  EXPECT_EQ(status(r), "cancelled") << dump_json(r);
  ASSERT_TRUE(fs::exists(record));
  const auto job = parse_json(read_file(record));
  ASSERT_TRUE(job && job->is_object()) << read_file(record);
  EXPECT_EQ(job->at("action_id"), "set_priority");
  EXPECT_EQ(job->at("args").at("pid"), victim.pid);
  EXPECT_EQ(job->at("args").at("elevated"), true);
  const json::array& ids = job->at("protected_pids").as_array();
  const json::value board_pid = r.at("board_pid");
  EXPECT_NE(std::find(ids.begin(), ids.end(), board_pid), ids.end()) << dump_json(*job);
  EXPECT_NE(std::find(ids.begin(), ids.end(), json::value(::getpid())), ids.end())
      << "the board's parent";
  EXPECT_TRUE(victim.alive());
}

}  // namespace
}  // namespace vexmoor::terminal

// Runs one action as a board without administrator rights would (dropping
// root first), printing the result with the board's pid added.
int execute_unprivileged(const char* action_text) {
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
                           ::setuid(65534) != 0))
    return 3;
  auto v = vexmoor::parse_json(action_text);
  if (!v || !v->is_object()) return 4;
  boost::json::object action = v->as_object();
  boost::json::object args = action["args"].as_object();
  if (args["pid"] == "self") args["pid"] = ::getpid();
  vexmoor::actions::ActionResult r =
      vexmoor::actions::execute(std::string(action["action_id"].as_string()), args);
  r.extras["board_pid"] = ::getpid();
  std::cout << vexmoor::dump_json(r.to_json());
  return 0;
}

// Serves as the helper child when started the way the board starts it.
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--execute-unprivileged")
    return execute_unprivileged(argv[2]);
  if (argc >= 3 && std::string_view(argv[1]) == "-m" &&
      std::string_view(argv[2]) == vexmoor::terminal::HELPER_MODULE)
    return vexmoor::app::helper_main(std::vector<std::string>(argv + 3, argv + argc));
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
