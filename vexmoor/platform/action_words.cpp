#include "vexmoor/platform/words.hpp"

namespace vexmoor::platform {

const ActionWords* action_words(std::string_view id) {
  for (const ActionWords& a : words().actions)
    if (a.id == id) return &a;
  return nullptr;
}

}  // namespace vexmoor::platform
