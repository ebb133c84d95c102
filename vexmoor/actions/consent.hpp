// Who may run a proposed fix now: run it, wait for the card, wait for a
// second confirmation, or refuse.
#pragma once

#include <string_view>

#include "vexmoor/actions/registry.hpp"
#include "vexmoor/actions/result.hpp"
#include "vexmoor/base/models.hpp"

namespace vexmoor::actions {

BOOST_DEFINE_ENUM_CLASS(Consent, ok, need_card, need_deep, denied)

// Named arguments of `decide` and `decide_spec`.
//   decide(item, {.source = ActionSource::chat, .settings = s, .chat_imperative = true})
struct DecideArgs {
  ActionSource source = ActionSource::whats_wrong;
  Settings settings{};
  bool chat_imperative = false;
  bool deep_confirmed = false;
};

// The verdict for a proposal (word(verdict) gives "ok", "need_card", ...).
Consent decide(const ProposedAction& item, const DecideArgs& a);

// The verdict for a definition alone, without the argument checks.
Consent decide_spec(const ActionDef& spec, const DecideArgs& a);

}  // namespace vexmoor::actions
