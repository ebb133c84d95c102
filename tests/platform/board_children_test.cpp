// The board's own helper children (the collector's Glances server) are
// protected: no fix aims at them and the local diagnosis looks past them,
// however busy they are; once stopped they are ordinary ids again.
#include "vexmoor/platform/child.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "vexmoor/actions/deny.hpp"
#include "vexmoor/actions/executor.hpp"
#include "vexmoor/agent/diagnosis.hpp"
#include "vexmoor/collector/glances_source.hpp"

namespace vexmoor::platform {
namespace {

Sample busy_sample(std::int64_t top_pid, const std::string& top_name) {
  Sample s;
  s.ts = 1.0;
  s.cpu = 97.0;
  s.ram_percent = 40.0;
  s.processes = {{top_pid, top_name, 180.0, 200 << 20, "running", false},
                 {4242, "renderer", 60.0, 100 << 20, "running", false}};
  return s;
}

TEST(BoardChildren, TheGlancesChildIsNeverTheTargetOfAFix) {
  if (find_program("glances").empty()) GTEST_SKIP() << "glances is not installed";
  std::int64_t pid = 0;
  {
    collector::LiveGlancesReader reader;
    ASSERT_NO_THROW(reader.read());
    pid = reader.child_pid();
    ASSERT_GT(pid, 0);

    EXPECT_TRUE(actions::protected_pids().count(pid));
    const actions::ActionResult quit =
        actions::execute("quit_process", {{"pid", pid}, {"name", "glances"}});
    EXPECT_EQ(quit.status_word(), "denied");
    EXPECT_EQ(quit.detail_text(), "Refusing to touch this health app.");
    const actions::ActionResult lower =
        actions::execute("set_priority", {{"pid", pid}, {"name", "glances"}});
    EXPECT_EQ(lower.status_word(), "denied");
    EXPECT_TRUE(reader.child_pid() == pid) << "the child was touched";

    const Sample s = busy_sample(pid, "glances");
    const Diagnosis d = agent::local_diagnosis(&s, "cpu_spike");
    EXPECT_NE(d.primary_pid, std::optional<std::int64_t>(pid));
    for (const ProposedAction& a : d.proposed_actions)
      if (auto it = a.args.find("pid"); it != a.args.end()) EXPECT_NE(it->value(), pid);
  }
  // Stopped with its reader: nothing of it stays protected.
  EXPECT_FALSE(actions::protected_pids().count(pid));
  EXPECT_TRUE(board_children().empty());
}

TEST(BoardChildren, AChildLeavesTheProtectedSetWhenItExitsOnItsOwn) {
  ChildProcess child;
  child.start({"/bin/sh", "-c", "exit 0"});
  const std::int64_t pid = child.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(actions::protected_pids().count(pid));
  for (int i = 0; i < 500 && child.running(); ++i) ::usleep(10000);
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(actions::protected_pids().count(pid));
}

}  // namespace
}  // namespace vexmoor::platform
