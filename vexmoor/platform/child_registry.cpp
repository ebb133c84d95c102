// The set of helper children shared by both platforms' ChildProcess.
#include <algorithm>
#include <mutex>

#include "vexmoor/platform/child.hpp"
#include "vexmoor/platform/child_registry.hpp"

namespace vexmoor::platform {

namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}

// Callers must hold `mu()` while they use the returned reference.
std::vector<std::int64_t>& ids() {
  static std::vector<std::int64_t> v;
  return v;
}

}  // namespace

void note_child(std::int64_t pid) {
  std::lock_guard lock(mu());
  ids().push_back(pid);
}

// Removes every entry equal to `pid`; an id that was not noted changes nothing.
void forget_child(std::int64_t pid) {
  std::lock_guard lock(mu());
  auto& v = ids();
  v.erase(std::remove(v.begin(), v.end(), pid), v.end());
}

// The copy is made before the lock is released, so callers can walk it freely.
std::vector<std::int64_t> board_children() {
  std::lock_guard lock(mu());
  return ids();
}

}  // namespace vexmoor::platform
