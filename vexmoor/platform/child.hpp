// Long-lived helper processes the board starts and keeps (the Glances web
// server), the loopback port one listens on, and the program lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vexmoor::platform {

// Finds `program` on PATH (or checks it when it holds a path separator);
// empty when there is no executable of that name.
std::string find_program(const std::string& program);

// A loopback TCP port that was free a moment ago; 0 when none.
int free_loopback_port();

// One child with standard streams on the null device, none of the board's
// descriptors, and (where the system allows) ended with the board. While it
// runs its id is among board_children(), so no fix ever aims at it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // stops the child
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with the arguments; throws std::runtime_error.
  void start(const std::vector<std::string>& argv);
  // True while the child runs; reaps it once it has exited.
  bool running();
  // Asks the child to end, waits up to `grace`, then kills it.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // The running child's id; 0 when none.
  std::int64_t pid() const { return pid_; }

 private:
  std::int64_t pid_ = 0;
  void* handle_ = nullptr;  // the process handle where the system has one
};

// Ids of the children above that are running now.
std::vector<std::int64_t> board_children();

}  // namespace vexmoor::platform
