#include "vexmoor/terminal/result.hpp"

#include <gtest/gtest.h>

namespace vexmoor::terminal {
namespace {

// The keys of a JSON map, in order.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

using Keys = std::vector<std::string>;

TEST(ActionResult, JsonFormLeavesOutWhatIsNotSetAndKeepsItsOrder) {
  ActionResult cmd = ActionResult::make(ActionStatus::error, "Exit 3", "Depends.");
  cmd.command = "false";
  cmd.returncode = 3;
  cmd.log_id = "abc123";
  cmd.extras["lesson_applied"] = true;
  cmd.extras["lesson_note"] = "seen";
  ActionResult waiting;
  waiting.status = ActionStatus::need_deep;
  waiting.extras["token"] = "t";
  waiting.extras["action"] = json::object{{"id", "run_command"}};

  struct Case {
    ActionResult r;
    std::string dumped;
    Keys order;
  } cases[] = {
      {ActionResult::error("Need a command."), R"({"status":"error","detail":"Need a command."})",
       {"status", "detail"}},
      {ActionResult::make(ActionStatus::ok, "", "h"), R"({"status":"ok","detail":"","undo_hint":"h"})",
       {"status", "detail", "undo_hint"}},
      {cmd,
       R"({"status":"error","detail":"Exit 3","undo_hint":"Depends.","command":"false",)"
       R"("returncode":3,"log_id":"abc123","lesson_applied":true,"lesson_note":"seen"})",
       {"status", "detail", "undo_hint", "command", "returncode", "log_id", "lesson_applied",
        "lesson_note"}},
      {waiting, R"({"status":"need_deep","token":"t","action":{"id":"run_command"}})",
       {"status", "token", "action"}},
  };
  for (const auto& c : cases) {
    const json::object j = c.r.to_json();
    EXPECT_EQ(dump_json(j), c.dumped);
    EXPECT_EQ(keys(j), c.order);
    // Read back, it is the same result and writes the same map.
    const auto back = ActionResult::from_json(j);
    ASSERT_TRUE(back) << c.dumped;
    EXPECT_TRUE(*back == c.r) << c.dumped;
    EXPECT_EQ(dump_json(back->to_json()), c.dumped);
  }
}

TEST(ActionResult, EveryStatusHasItsWord) {
  const std::pair<ActionStatus, std::string_view> words[] = {
      {ActionStatus::ok, "ok"},
      {ActionStatus::error, "error"},
      {ActionStatus::denied, "denied"},
      {ActionStatus::need_admin, "need_admin"},
      {ActionStatus::cancelled, "cancelled"},
      {ActionStatus::need_card, "need_card"},
      {ActionStatus::need_deep, "need_deep"},
  };
  for (const auto& [s, w] : words) {
    ActionResult r;
    r.status = s;
    EXPECT_EQ(r.status_word(), w);
    EXPECT_EQ(r.ok(), s == ActionStatus::ok);
    const auto back = ActionResult::from_json(json::object{{"status", w}});
    ASSERT_TRUE(back) << w;
    EXPECT_EQ(back->status, s);
    EXPECT_FALSE(back->detail.has_value());
  }
}

TEST(ActionResult, ReadingRefusesAnUnknownStatusAndKeepsOddMembers) {
  for (const char* text : {R"({"detail":"x"})", R"({"status":"OK"})", R"({"status":"fine"})",
                           R"({"status":1})", R"({"status":null})"})
    EXPECT_FALSE(ActionResult::from_json(json::parse(text).as_object())) << text;

  // A known member of another type is not dropped: it stays as it came.
  const json::object odd = json::parse(
      R"({"status":"ok","detail":7,"returncode":"3","command":null,"returncode_extra":1})")
                               .as_object();
  const auto r = ActionResult::from_json(odd);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->detail.has_value());
  EXPECT_FALSE(r->returncode.has_value());
  EXPECT_FALSE(r->command.has_value());
  EXPECT_EQ(r->to_json(), odd);
  // Unsigned return codes that fit are read as numbers.
  const auto big = ActionResult::from_json(
      json::object{{"status", "error"}, {"returncode", std::uint64_t{4294967295u}}});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->returncode, 4294967295LL);
}

}  // namespace
}  // namespace vexmoor::terminal
