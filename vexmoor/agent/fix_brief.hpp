// Plain-language texts the board adds to a conversation without a model: the
// fix brief shown when the user opens a card's fix chat, and the account of
// each action result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/base/models.hpp"

namespace vexmoor::agent {

// Every fix brief begins with this; its presence marks a card that has one.
inline constexpr std::string_view FIX_BRIEF_PREFIX = "Here's the problem";

// The fix brief for a card.
std::string build_fix_brief(const Incident& incident);

// Some assistant message of the card begins with FIX_BRIEF_PREFIX.
bool has_fix_brief(const Incident& incident);

// One paragraph per action result, separated by blank lines.
std::string describe_fix_results(const std::vector<json::object>& results);

// The sentence that says how to approve the fix.
std::string _how_to_approve(bool security);

// The text for one action result.
std::string _one_result_line(const json::object& result);

}  // namespace vexmoor::agent
