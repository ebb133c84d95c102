// The action result and who asked for an action.
#pragma once

#include <optional>
#include <string_view>

#include "vexmoor/base/record_json.hpp"
#include "vexmoor/terminal/result.hpp"

namespace vexmoor::actions {

using terminal::ActionResult;
using terminal::ActionStatus;

using vexmoor::ActionSource;

inline std::string_view source_word(ActionSource s) { return word(s); }
inline std::optional<ActionSource> source_from_word(std::string_view w) {
  return from_word<ActionSource>(w);
}

// Unattended sources: nobody is at the board to answer.
inline bool is_unattended(ActionSource s) {
  return s == ActionSource::trigger || s == ActionSource::heartbeat;
}

// The desk sources, the only ones that use the desk switches and lessons.
inline bool is_desk_source(ActionSource s) {
  return s == ActionSource::chat || s == ActionSource::confirm;
}

}  // namespace vexmoor::actions
