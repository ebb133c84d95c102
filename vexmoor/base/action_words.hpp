// Who asks for an action and what became of it: the vocabularies of an
// action result and of the action log's `source` and `status`, which the
// database and the page keep as these words.
#pragma once

#include <boost/describe.hpp>

namespace vexmoor {

// Who asks for an action: unattended investigations ("trigger",
// "heartbeat"), the user asking what is wrong ("whats_wrong"), a desk or card
// chat turn ("chat"), the user confirming a pending approval or retrying
// ("confirm"), the card's run-the-fix button ("card_fix") and a row's
// button in the board's process table ("process_table").
BOOST_DEFINE_ENUM_CLASS(ActionSource, trigger, heartbeat, whats_wrong, chat, confirm, card_fix,
                        process_table)

// "ok", "error", "denied", "need_admin" and "cancelled" come from the
// executor and the runners; "need_card" and "need_deep" from the consent step.
BOOST_DEFINE_ENUM_CLASS(ActionStatus, ok, error, denied, need_admin, cancelled, need_card,
                        need_deep)

}  // namespace vexmoor
