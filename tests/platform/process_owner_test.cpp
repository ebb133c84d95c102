// Who runs a process and its command line, read from a real child.
#include "vexmoor/platform/process.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/process.hpp"

namespace vexmoor::platform {
namespace {

using namespace std::chrono_literals;

std::string own_user() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : std::to_string(::getuid());
}

TEST(ProcessOwner, AChildsUserAndItsArgumentsJoinedBySpaces) {
  // The trailing ":" keeps the shell from replacing itself with sleep.
  testing::ChildProcess child("/bin/sh", {"-c", "sleep 30; :", "vx-owner", "two words"});
  // The shell's arguments are in place once it has started.
  ProcessOwner o;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    o = process_owner(child.pid());
    if (o.command.starts_with("/bin/sh -c")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(o.user, own_user());
  EXPECT_EQ(o.command, "/bin/sh -c sleep 30; : vx-owner two words");
  child.signal(SIGKILL);
  child.wait();
  // Gone (and reaped): nothing to tell, and no failure.
  const ProcessOwner gone = process_owner(child.pid());
  EXPECT_EQ(gone.user, "");
  EXPECT_EQ(gone.command, "");
  EXPECT_EQ(process_owner(0).command, "");
  EXPECT_EQ(process_owner(-5).user, "");
}

TEST(ProcessOwner, AKernelThreadHasAUserButNoCommandLine) {
  // kthreadd is pid 2 wherever the kernel's threads are visible.
  const std::string name = process_name(2);
  if (name != "kthreadd") GTEST_SKIP() << "no kernel threads visible here";
  const ProcessOwner o = process_owner(2);
  EXPECT_EQ(o.user, "root");
  EXPECT_EQ(o.command, "");
}

TEST(ProcessOwner, ACommandLineLosesItsTrailingBlanksAndIsCutWhereACharacterBegins) {
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string("make -j4 \0\0", 11), "make -j4"},
      {std::string("sleep\0" "30\0", 9), std::string("sleep\0" "30", 8)},
      {std::string(PROCESS_COMMAND_MAX + 10, 'a'), std::string(PROCESS_COMMAND_MAX, 'a')},
      // Two-byte characters across the limit: the one cut in half goes.
      {"x" + repeat("\xc3\xa9", PROCESS_COMMAND_MAX), "x" + repeat("\xc3\xa9", (PROCESS_COMMAND_MAX - 1) / 2)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fitted_command(c.in), c.want) << c.in.substr(0, 20);
}

}  // namespace
}  // namespace vexmoor::platform
