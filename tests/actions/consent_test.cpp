#include "vexmoor/actions/consent.hpp"

#include <gtest/gtest.h>

namespace vexmoor::actions {
namespace {

ProposedAction act(std::string id, json::object args = {}) {
  return ProposedAction{.action_id = std::move(id), .args = std::move(args)};
}

using S = ActionSource;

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
      {act("format_disk"), {.source = S::confirm, .deep_confirmed = true}, Consent::denied},
      {act("run_command", {{"command", "   "}}), {.source = S::confirm, .deep_confirmed = true},
       Consent::denied},
      {act("run_command"), {.source = S::chat, .chat_imperative = true}, Consent::denied},
      {act("run_command", {{"command", "ls"}}), {.source = S::chat}, Consent::need_deep},
      {act("run_command", {{"command", "ls"}}), {.source = S::chat, .deep_confirmed = true},
       Consent::ok},
      // Security products need the second confirmation.
      {act("quit_process", {{"name", "MsMpEng.EXE"}}), {.source = S::card_fix}, Consent::need_deep},
      {act("quit_process", {{"name", "notepad.exe"}}), {.source = S::card_fix}, Consent::ok},
      {act("set_priority", {{"process", "msmpeng.exe"}}),
       {.source = S::chat, .deep_confirmed = true}, Consent::ok},
      {act("set_priority", {{"name", "msmpeng.exe"}}),
       {.source = S::trigger, .settings = both(), .deep_confirmed = true}, Consent::need_deep},
      {act("stop_service", {{"service", "Sophos Agent"}}), {.source = S::confirm},
       Consent::need_deep},
      {act("clear_temp", {{"name", "msmpeng.exe"}}), {.source = S::card_fix}, Consent::ok},
      // Deep actions.
      {act("pause_windows_update"), {.source = S::confirm}, Consent::need_deep},
      {act("pause_windows_update"), {.source = S::confirm, .deep_confirmed = true}, Consent::ok},
      {act("stop_service"), {.source = S::heartbeat, .settings = both(), .deep_confirmed = true},
       Consent::need_deep},
      // Unattended runs.
      {act("clear_temp"), {.source = S::trigger, .settings = full_only()}, Consent::need_card},
      {act("clear_temp"), {.source = S::trigger, .settings = soft_only()}, Consent::ok},
      {act("quit_process"), {.source = S::heartbeat, .settings = full_only()}, Consent::ok},
      {act("quit_process"), {.source = S::heartbeat, .settings = soft_only()}, Consent::need_card},
      {act("set_priority"), {.source = S::heartbeat}, Consent::need_card},
      // People.
      {act("quit_process"), {.source = S::confirm}, Consent::ok},
      {act("set_priority"), {.source = S::card_fix}, Consent::ok},
      {act("set_priority"), {.source = S::chat, .chat_imperative = true}, Consent::ok},
      {act("set_priority"), {.source = S::chat}, Consent::need_card},
      {act("set_priority"), {.source = S::whats_wrong, .settings = both()}, Consent::need_card},
      // A row of the process table: lower at once, quit after the approval card.
      {act("set_priority", {{"name", "make"}}), {.source = S::process_table}, Consent::ok},
      {act("quit_process", {{"name", "make"}}), {.source = S::process_table}, Consent::need_deep},
      {act("quit_process", {{"name", "make"}}), {.source = S::process_table, .deep_confirmed = true},
       Consent::ok},
      {act("set_priority", {{"name", "MsMpEng.exe"}}), {.source = S::process_table},
       Consent::need_deep},
      {act("run_command", {{"command", "ls"}}), {.source = S::process_table}, Consent::need_deep},
  };
  for (const auto& c : cases)
    EXPECT_EQ(word(decide(c.item, c.a)), word(c.want))
        << c.item.action_id << " from " << word(c.a.source);
}

TEST(Consent, DecideSpecIgnoresArguments) {
  EXPECT_EQ(decide_spec(*get_action("quit_process"), {.source = S::card_fix}), Consent::ok);
  EXPECT_EQ(decide_spec(*get_action("run_command"), {.source = S::confirm, .deep_confirmed = true}),
            Consent::ok);
  EXPECT_EQ(word(Consent::need_deep), "need_deep");
}

TEST(Consent, SourcesReadAndWriteTheirWords) {
  const std::pair<ActionSource, std::string_view> words[] = {
      {S::trigger, "trigger"}, {S::heartbeat, "heartbeat"}, {S::whats_wrong, "whats_wrong"},
      {S::chat, "chat"},       {S::confirm, "confirm"},     {S::card_fix, "card_fix"},
      {S::process_table, "process_table"}};
  for (const auto& [s, w] : words) {
    EXPECT_EQ(source_word(s), w);
    EXPECT_EQ(source_from_word(w), s) << w;
  }
  EXPECT_EQ(source_from_word("somewhere"), std::nullopt);
  EXPECT_EQ(source_from_word("Chat"), std::nullopt);
  EXPECT_TRUE(is_desk_source(S::chat) && is_desk_source(S::confirm));
  EXPECT_FALSE(is_desk_source(S::card_fix) || is_desk_source(S::trigger) ||
               is_desk_source(S::process_table));
}

}  // namespace
}  // namespace vexmoor::actions
