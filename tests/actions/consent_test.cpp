#include "vexmoor/actions/consent.hpp"

#include <gtest/gtest.h>

namespace vexmoor::actions {
namespace {

ProposedAction act(std::string id, json::object args = {}) {
  return ProposedAction{.action_id = std::move(id), .args = std::move(args)};
}

Settings soft_only() { return Settings{.auto_fix_soft = true, .auto_fix_full = false}; }
Settings full_only() { return Settings{.auto_fix_soft = false, .auto_fix_full = true}; }
Settings both() { return Settings{.auto_fix_soft = true, .auto_fix_full = true}; }

TEST(Consent, DecideTable) {
  struct Case {
    ProposedAction item;
    DecideArgs a;
    Consent want;
  } cases[] = {
      // Unknown ids and blank commands.
      {act("format_disk"), {.source = "confirm", .deep_confirmed = true}, Consent::denied},
      {act("run_command", {{"command", "   "}}), {.source = "confirm", .deep_confirmed = true},
       Consent::denied},
      {act("run_command"), {.source = "chat", .chat_imperative = true}, Consent::denied},
      {act("run_command", {{"command", "ls"}}), {.source = "chat"}, Consent::need_deep},
      {act("run_command", {{"command", "ls"}}), {.source = "chat", .deep_confirmed = true},
       Consent::ok},
      // Security products need the second confirmation.
      {act("quit_process", {{"name", "MsMpEng.EXE"}}), {.source = "card_fix"}, Consent::need_deep},
      {act("quit_process", {{"name", "notepad.exe"}}), {.source = "card_fix"}, Consent::ok},
      {act("set_priority", {{"process", "msmpeng.exe"}}),
       {.source = "chat", .deep_confirmed = true}, Consent::ok},
      {act("set_priority", {{"name", "msmpeng.exe"}}),
       {.source = "trigger", .settings = both(), .deep_confirmed = true}, Consent::need_deep},
      {act("stop_service", {{"service", "Sophos Agent"}}), {.source = "confirm"},
       Consent::need_deep},
      {act("clear_temp", {{"name", "msmpeng.exe"}}), {.source = "card_fix"}, Consent::ok},
      // Deep actions.
      {act("pause_windows_update"), {.source = "confirm"}, Consent::need_deep},
      {act("pause_windows_update"), {.source = "confirm", .deep_confirmed = true}, Consent::ok},
      {act("stop_service"), {.source = "heartbeat", .settings = both(), .deep_confirmed = true},
       Consent::need_deep},
      // Unattended runs.
      {act("clear_temp"), {.source = "trigger", .settings = full_only()}, Consent::need_card},
      {act("clear_temp"), {.source = "trigger", .settings = soft_only()}, Consent::ok},
      {act("quit_process"), {.source = "heartbeat", .settings = full_only()}, Consent::ok},
      {act("quit_process"), {.source = "heartbeat", .settings = soft_only()}, Consent::need_card},
      {act("set_priority"), {.source = "heartbeat"}, Consent::need_card},
      // People.
      {act("quit_process"), {.source = "confirm"}, Consent::ok},
      {act("set_priority"), {.source = "card_fix"}, Consent::ok},
      {act("set_priority"), {.source = "chat", .chat_imperative = true}, Consent::ok},
      {act("set_priority"), {.source = "chat"}, Consent::need_card},
      {act("set_priority"), {.source = "whats_wrong", .settings = both()}, Consent::need_card},
      {act("clear_temp"), {.source = "somewhere", .chat_imperative = true}, Consent::need_card},
  };
  for (const auto& c : cases)
    EXPECT_EQ(word(decide(c.item, c.a)), word(c.want))
        << c.item.action_id << " from " << c.a.source;
}

TEST(Consent, DecideSpecIgnoresArguments) {
  EXPECT_EQ(decide_spec(*get_action("quit_process"), {.source = "card_fix"}), Consent::ok);
  EXPECT_EQ(decide_spec(*get_action("run_command"), {.source = "confirm", .deep_confirmed = true}),
            Consent::ok);
  EXPECT_EQ(word(Consent::need_deep), "need_deep");
}

}  // namespace
}  // namespace vexmoor::actions
