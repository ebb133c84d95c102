// Child processes run to their end (or their time limit) with their output
// captured.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::platform {

// The child gets the board's environment, its own process group (killed
// whole on time-out) and, unless `input` is given, an empty standard input.
struct SpawnOptions {
  double timeout = 90.0;
  std::optional<std::filesystem::path> cwd;  // none: the board's
  // After the child itself has exited, how long to keep reading output that a
  // background grandchild may still be holding open.
  double drain_after_exit = 1.0;
  // Written to the child's standard input, which is then closed.
  std::optional<std::string> input;
};

struct SpawnOutcome {
  bool timed_out = false;
  int returncode = 0;  // exit code, or minus the signal number
  std::string out;     // raw bytes
  std::string err;
};

// Throws std::system_error when the program cannot be started or an argument
// holds a NUL byte (the system would run less than was asked).
SpawnOutcome spawn_and_capture(const std::vector<std::string>& argv, const SpawnOptions& opt);

}  // namespace vexmoor::platform
