// Child processes fed on their standard input: the whole text arrives, a
// large one does not deadlock against the output pipes, and a child that
// never reads neither hangs the run nor ends the board with SIGPIPE.
#include "vexmoor/platform/spawn.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vexmoor::platform {
namespace {

TEST(SpawnInput, TheChildReadsTheWholeTextThenEndOfFile) {
  struct Case {
    std::string input;
  };
  const Case cases[] = {{""}, {"one line\n"}, {std::string(3 * 1024 * 1024, 'j') + "end"}};
  for (const Case& k : cases) {
    const SpawnOutcome o =
        spawn_and_capture({"/bin/sh", "-c", "cat; echo done >&2"}, {.timeout = 30.0, .input = k.input});
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.returncode, 0);
    EXPECT_EQ(o.out.size(), k.input.size());
    EXPECT_TRUE(o.out == k.input);
    EXPECT_EQ(o.err, "done\n");
  }
}

TEST(SpawnInput, AChildThatNeverReadsEndsNormally) {
  const SpawnOutcome o = spawn_and_capture(
      {"/bin/sh", "-c", "exec 0<&-; echo quit"}, {.timeout = 30.0, .input = std::string(4 << 20, 'x')});
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.returncode, 0);
  EXPECT_EQ(o.out, "quit\n");
}

TEST(SpawnInput, WithoutInputTheChildSeesAnEmptyStandardInput) {
  const SpawnOutcome o = spawn_and_capture({"/bin/sh", "-c", "wc -c"}, {.timeout = 30.0});
  EXPECT_EQ(o.returncode, 0);
  EXPECT_EQ(o.out.find_first_not_of(" \t"), o.out.find('0'));
}

}  // namespace
}  // namespace vexmoor::platform
