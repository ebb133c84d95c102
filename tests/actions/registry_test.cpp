#include "vexmoor/actions/registry.hpp"

#include <gtest/gtest.h>

namespace vexmoor::actions {
namespace {

TEST(Registry, OrderAndClasses) {
  const std::pair<const char*, Risk> expected[] = {
      {"set_priority", Risk::soft},        {"empty_recycle_bin", Risk::soft},
      {"clear_temp", Risk::soft},          {"pause_wsearch", Risk::soft},
      {"quit_process", Risk::quit},        {"pause_windows_update", Risk::deep},
      {"stop_service", Risk::deep},        {"disable_startup", Risk::deep},
      {"set_power_plan", Risk::deep},      {"run_command", Risk::deep},
  };
  ASSERT_EQ(REGISTRY.size(), 10u);
  for (std::size_t i = 0; i < REGISTRY.size(); ++i) {
    EXPECT_EQ(REGISTRY[i].id, expected[i].first);
    EXPECT_EQ(REGISTRY[i].risk, expected[i].second) << REGISTRY[i].id;
  }
}

TEST(Registry, FlagsAndTexts) {
  for (const ActionDef& d : REGISTRY) {
    const bool pid = d.id == "set_priority" || d.id == "quit_process";
    const bool admin =
        d.id == "pause_wsearch" || d.id == "pause_windows_update" || d.id == "stop_service";
    EXPECT_EQ(d.needs_pid, pid) << d.id;
    EXPECT_EQ(d.needs_admin, admin) << d.id;
    EXPECT_FALSE(d.title.empty());
    EXPECT_FALSE(d.undo_hint.empty());
  }
  EXPECT_EQ(get_action("clear_temp")->undo_hint, "Temp files will be recreated as apps need them.");
  EXPECT_EQ(get_action("run_command")->description,
            "Run one command on this PC. The confirm card shows the line. Access denied asks for "
            "admin.");
  EXPECT_EQ(get_action("nope"), nullptr);
}

TEST(Registry, PublicRegistryHasNoPidFlag) {
  const json::array pub = public_registry();
  ASSERT_EQ(pub.size(), 10u);
  for (std::size_t i = 0; i < pub.size(); ++i) {
    const json::object& o = pub[i].as_object();
    EXPECT_EQ(o.at("id").as_string(), REGISTRY[i].id);
    EXPECT_FALSE(o.contains("needs_pid"));
    for (const char* k : {"id", "title", "risk", "undo_hint", "needs_admin", "description"})
      EXPECT_TRUE(o.contains(k)) << k;
    EXPECT_EQ(o.size(), 6u);
  }
  EXPECT_EQ(pub[4].as_object().at("risk").as_string(), "quit");
  EXPECT_EQ(pub[3].as_object().at("needs_admin").as_bool(), true);
}

TEST(Registry, ActionRisk) {
  EXPECT_EQ(action_risk(ProposedAction{.action_id = "quit_process"}), Risk::quit);
  EXPECT_EQ(action_risk(ProposedAction{.action_id = "clear_temp"}), Risk::soft);
  EXPECT_EQ(action_risk(ProposedAction{.action_id = "format_disk"}), Risk::deep);
}

}  // namespace
}  // namespace vexmoor::actions
