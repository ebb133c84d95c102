/*
 * Pins down the table of allowlisted actions: its order, risk classes, flags and wording, plus the
 * JSON form of it that public_registry() builds. The expected values are written out here by hand,
 * while the texts are also compared with what the platform layer returns for the same id. One test
 * gathers the texts shown to the user and searches them for the other platform's words, so it
 * follows whichever platform the build reports. The lookups are tested with unknown ids too, where
 * get_action gives null and action_risk falls back to the strictest class used here.
 */
#include "vexmoor/actions/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexmoor/platform/words.hpp"

namespace vexmoor::actions {
namespace {

// The order is part of what is tested, not just the set of ids: PublicRegistryHasNoPidFlag below
// reads entries by position, so a reordered table has to be changed in both places.
TEST(Registry, OrderAndClasses) {
  const std::pair<const char*, Risk> expected[] = {
      {"set_priority", Risk::soft},        {"empty_recycle_bin", Risk::soft},
      {"clear_temp", Risk::soft},          {"pause_wsearch", Risk::soft},
      {"quit_process", Risk::quit},        {"pause_windows_update", Risk::deep},
      {"stop_service", Risk::deep},        {"disable_startup", Risk::deep},
      {"set_power_plan", Risk::deep},      {"run_command", Risk::deep},
  };
  // This must be an ASSERT. The loop runs to the registry's size but also indexes expected, so an
  // eleventh action would read past the end of the array if the test carried on.
  ASSERT_EQ(registry().size(), 10u);
  for (std::size_t i = 0; i < registry().size(); ++i) {
    EXPECT_EQ(registry()[i].id, expected[i].first);
    EXPECT_EQ(registry()[i].risk, expected[i].second) << registry()[i].id;
  }
}

TEST(Registry, FlagsAndTexts) {
  for (const ActionDef& d : registry()) {
    // The flags are derived from the id, so a new action that needs a process id or admin rights
    // fails here until it is named in one of these two conditions.
    const bool pid = d.id == "set_priority" || d.id == "quit_process";
    const bool admin =
        d.id == "pause_wsearch" || d.id == "pause_windows_update" || d.id == "stop_service";
    EXPECT_EQ(d.needs_pid, pid) << d.id;
    EXPECT_EQ(d.needs_admin, admin) << d.id;
    EXPECT_FALSE(d.title.empty());
    EXPECT_FALSE(d.undo_hint.empty());
    EXPECT_FALSE(d.description.empty());
    // The texts are this platform's table's, entry for entry.
    const platform::ActionWords* w = platform::action_words(d.id);
    // Stops the test before the three comparisons below dereference w, and names the action that
    // has no words.
    ASSERT_NE(w, nullptr) << d.id;
    EXPECT_EQ(d.title, w->title);
    EXPECT_EQ(d.undo_hint, w->undo_hint);
    EXPECT_EQ(d.description, w->description);
  }
  // Compared outside any platform branch, so this hint has to read the same on Windows and Linux.
  EXPECT_EQ(get_action("clear_temp")->undo_hint, "Temp files will be recreated as apps need them.");
  EXPECT_EQ(get_action("nope"), nullptr);
  EXPECT_EQ(platform::action_words("nope"), nullptr);
}

// Every text the allowlist shows names this platform's things: no Windows word
// reaches a Linux user, and Windows keeps its own.
TEST(Registry, TextsNameThisPlatformsThings) {
  // Only the exact name "Linux" selects the Linux expectations; with any other name the test
  // expects the Windows texts and treats the Linux words as foreign.
  const bool linux_words = platform::words().name == "Linux";
  const std::vector<std::string> foreign =
      linux_words ? std::vector<std::string>{"Windows", "Task Manager", "Defender", "UAC",
                                             "Recycle Bin", "WebView2", "services.msc",
                                             "powercfg", "Power Options", "Run key", "net start",
                                             "wuauserv", "WSearch", "TEMP folder", "this PC",
                                             "PowerShell", "Explorer", "MsMpEng",
                                             "Access denied", "Format-Table", "pause Update"}
                  : std::vector<std::string>{"Trash", "renice", "System Monitor", "systemctl",
                                             "powerprofilesctl", "/tmp", "package updates"};
  // Holds owned strings because public_registry() returns a temporary that is gone after the loop,
  // while the texts are searched further down.
  std::vector<std::string> shown;
  for (const json::value& v : public_registry())
    for (const char* k : {"title", "undo_hint", "description"})
      shown.emplace_back(v.as_object().at(k).as_string());
  const platform::PlatformWords& w = platform::words();
  for (std::string_view t : {w.app_option, w.trash, w.indexer, w.indexer_short, w.updates,
                             w.admin_prompt_wait, w.admin_refused, w.admin_prompt_may_appear,
                             w.admin_card_note, w.security_product, w.security_product_short,
                             w.this_computer, w.priority_verb, w.priority_tail, w.noisy_os,
                             w.pause_updates_example, w.security_examples, w.never_quit,
                             w.other_work_example, w.shell_name, w.admin_may_prompt,
                             w.output_examples, w.manual_denied, w.manual_command,
                             w.manual_cancel})
    shown.emplace_back(t);
  // The search is a case-sensitive substring match: "TEMP folder" is caught, but "Temp files" in
  // the clear_temp hint is not. Ids are not collected, so pause_wsearch and empty_recycle_bin may
  // keep their names on both platforms.
  for (const std::string& text : shown)
    for (const std::string& word : foreign)
      EXPECT_EQ(text.find(word), std::string::npos) << "\"" << text << "\" names " << word;
  if (linux_words) {
    EXPECT_EQ(get_action("empty_recycle_bin")->title, "Empty the Trash");
    EXPECT_NE(get_action("set_priority")->undo_hint.find("renice"), std::string_view::npos);
    EXPECT_EQ(get_action("pause_windows_update")->title, "Pause automatic package updates");
    EXPECT_TRUE(w.security_off_command.empty());
  } else {
    EXPECT_EQ(get_action("empty_recycle_bin")->title, "Empty Recycle Bin");
    EXPECT_EQ(get_action("set_priority")->undo_hint,
              "Reset the process priority in Task Manager, or restart the app.");
    EXPECT_EQ(get_action("run_command")->description,
              "Run one command on this PC. The confirm card shows the line. Access denied asks "
              "for admin.");
  }
}

TEST(Registry, PublicRegistryHasNoPidFlag) {
  const json::array pub = public_registry();
  ASSERT_EQ(pub.size(), 10u);
  for (std::size_t i = 0; i < pub.size(); ++i) {
    const json::object& o = pub[i].as_object();
    EXPECT_EQ(o.at("id").as_string(), registry()[i].id);
    EXPECT_FALSE(o.contains("needs_pid"));
    for (const char* k : {"id", "title", "risk", "undo_hint", "needs_admin", "description"})
      EXPECT_TRUE(o.contains(k)) << k;
    // Together with the six keys checked above, the size proves that nothing else is exposed, so a
    // field newly added to the JSON fails here even if its name is not needs_pid.
    EXPECT_EQ(o.size(), 6u);
  }
  // Positions come from the order fixed in OrderAndClasses: index 4 is quit_process and index 3 is
  // pause_wsearch.
  EXPECT_EQ(pub[4].as_object().at("risk").as_string(), "quit");
  EXPECT_EQ(pub[3].as_object().at("needs_admin").as_bool(), true);
}

TEST(Registry, ActionRisk) {
  EXPECT_EQ(action_risk(ProposedAction{.action_id = "quit_process"}), Risk::quit);
  EXPECT_EQ(action_risk(ProposedAction{.action_id = "clear_temp"}), Risk::soft);
  // An id outside the table must not come out as harmless: format_disk is unknown and is classed
  // as deep.
  EXPECT_EQ(action_risk(ProposedAction{.action_id = "format_disk"}), Risk::deep);
}

}  // namespace
}  // namespace vexmoor::actions
