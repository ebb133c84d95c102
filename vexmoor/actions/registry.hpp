// The allowlist: the only fixes the board ever runs, with their risk classes.
#pragma once

#include <array>
#include <string_view>

#include <boost/json.hpp>

#include "vexmoor/base/models.hpp"

namespace vexmoor::actions {

namespace json = boost::json;

struct ActionDef {
  std::string_view id;
  Risk risk = Risk::soft;
  bool needs_admin = false;
  bool needs_pid = false;
  // What the user reads, in this platform's words (platform/words.hpp).
  std::string_view title;
  std::string_view undo_hint;
  std::string_view description;
};

inline constexpr std::size_t REGISTRY_SIZE = 10;

// In this order everywhere it is listed.
const std::array<ActionDef, REGISTRY_SIZE>& registry();

// The definition of an id, or nullptr.
const ActionDef* get_action(std::string_view action_id);

// Registry order; each entry has id, title, risk, undo_hint, needs_admin and
// description (no needs_pid). Served to the page and to the agent.
json::array public_registry();

// Risk of the proposal's definition; deep for an unknown id.
Risk action_risk(const ProposedAction& item);

}  // namespace vexmoor::actions
