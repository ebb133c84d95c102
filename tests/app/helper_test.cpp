// The helper child is run as a real subprocess: this test program itself
// answers "-m vexmoor.terminal.helper <job> <result>" the way the entry point
// does, and the real program is used too when it has been built.
#include "support/temp_dir.hpp"
#include "vexmoor/app/helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexmoor/base/models.hpp"
#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/terminal/elevate.hpp"
#include "vexmoor/terminal/shell.hpp"

namespace vexmoor::terminal {
namespace {

namespace fs = std::filesystem;

std::string status(const json::object& r) { return std::string(r.at("status").as_string()); }
std::string detail(const json::object& r) { return std::string(r.at("detail").as_string()); }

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
  json::object r = launch_elevated(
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

}  // namespace
}  // namespace vexmoor::terminal

// Serves as the helper child when started the way the board starts it.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "-m" &&
      std::string_view(argv[2]) == vexmoor::terminal::HELPER_MODULE)
    return vexmoor::app::helper_main(std::vector<std::string>(argv + 3, argv + argc));
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
