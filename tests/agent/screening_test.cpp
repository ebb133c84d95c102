#include "vexmoor/agent/screening.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexmoor/agent/llm/errors.hpp"

namespace vexmoor::agent {
namespace {

enum class Outcome { pass, retry, failed };

struct Case {
  const char* raw;
  Outcome outcome;
  std::string message;  // the retry message or the failure text
};

std::string advice(const std::string& head) { return head + std::string(TOOL_FAILED_ADVICE); }

TEST(EnforceToolResult, PassRetryOrFail) {
  const std::vector<Case> cases = {
      {R"j({"status":"need_deep","token":"t","action":{"action_id":"stop_service"}})j", Outcome::pass, ""},
      {R"j({"status":"need_admin","token":"t","detail":"admin"})j", Outcome::pass, ""},
      {R"j({"status":"ok","detail":"done","next":"n","log_id":3})j", Outcome::pass, ""},
      {R"j({"status":"proposed","action":{}})j", Outcome::pass, ""},
      {R"j({"status":"cancelled","detail":"dismissed"})j", Outcome::pass, ""},
      {R"j({"status":"error","detail":"unknown action"})j", Outcome::retry, std::string(RETRY_UNKNOWN_ACTION)},
      {R"j({"status":"error","detail":"Need a service name."})j", Outcome::retry, std::string(RETRY_SERVICE)},
      {R"j({"status":"error","detail":"Need a startup entry name."})j", Outcome::retry, std::string(RETRY_STARTUP)},
      {R"j({"status":"error","detail":"This action needs a pid."})j", Outcome::retry, std::string(RETRY_PID)},
      {R"j({"status":"error","detail":"Need a pid."})j", Outcome::retry, std::string(RETRY_PID)},
      {R"j({"status":"error","detail":"psutil: No Such Process (pid=4)"})j", Outcome::retry, std::string(RETRY_STALE_PID)},
      {R"j({"status":"error","detail":"Invalid PID given"})j", Outcome::retry, std::string(RETRY_STALE_PID)},
      // Denials are tested before the cues.
      {R"j({"status":"denied","detail":"invalid pid for a protected process"})j", Outcome::failed,
       advice("invalid pid for a protected process")},
      {R"j({"status":"error","detail":"Access is denied"})j", Outcome::failed, advice("Access is denied")},
      {R"j({"status":"need_card","detail":"Press Fix this on the card."})j", Outcome::failed,
       advice("Press Fix this on the card.")},
      {R"j({"status":"error"})j", Outcome::failed, advice("error")},
      {R"j({"detail":""})j", Outcome::failed, advice("tool failed")},
      {R"j({})j", Outcome::failed, advice("tool failed")},
      {R"j({"status":"weird","next":"hidden"})j", Outcome::failed, advice("weird")},
      {"Traceback: boom", Outcome::failed, advice("Traceback: boom")},
      {"[1,2]", Outcome::failed, advice("[1,2]")},
      {R"j("unknown action")j", Outcome::retry, std::string(RETRY_UNKNOWN_ACTION)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    switch (c.outcome) {
      case Outcome::pass:
        EXPECT_EQ(enforce_tool_result(c.raw), c.raw);  // the exact text
        break;
      case Outcome::retry:
        try {
          enforce_tool_result(c.raw);
          ADD_FAILURE() << "passed";
        } catch (const llm::ModelRetry& e) {
          EXPECT_EQ(e.what(), c.message);
        }
        break;
      case Outcome::failed:
        try {
          enforce_tool_result(c.raw);
          ADD_FAILURE() << "passed";
        } catch (const llm::ToolFailed& e) {
          EXPECT_EQ(e.what(), c.message);
        }
        break;
    }
  }
}

TEST(EnforceToolResult, PayloadAndRetryPromptReadWhatTheyAreGiven) {
  EXPECT_EQ(_payload("nope"), (json::object{{"status", "error"}, {"detail", "nope"}}));
  EXPECT_EQ(_payload("42"), (json::object{{"status", "error"}, {"detail", "42"}}));
  EXPECT_EQ(_payload(R"j({"a":1})j"), (json::object{{"a", 1}}));
  EXPECT_FALSE(retry_prompt({{"status", "ok"}, {"detail", "unknown action"}}));
  EXPECT_FALSE(retry_prompt({{"status", "denied"}, {"detail", "need a pid"}}));
  EXPECT_FALSE(retry_prompt({{"status", "need_card"}, {"detail", "need a pid"}}));
  EXPECT_FALSE(retry_prompt({{"status", "error"}, {"detail", "disk full"}}));
  EXPECT_EQ(retry_prompt({{"status", "error"}, {"detail", "UNKNOWN ACTION x"}}),
            std::string(RETRY_UNKNOWN_ACTION));
}

TEST(GiveUp, DeskAndInvestigationReplies) {
  struct G {
    const char* reply;
    const char* summary;  // nullptr: no diagnosis
    bool desk;
    const char* reason;   // nullptr: accepted
  };
  const std::string dump(GIVE_UP_POLICY_DUMP), empty(GIVE_UP_DESK_EMPTY),
      none(GIVE_UP_NO_SUMMARY);
  const std::vector<G> cases = {
      {"  ", nullptr, true, empty.c_str()},
      {"I can't do that.", nullptr, true, dump.c_str()},
      {"As an AI I am not allowed.", nullptr, true, dump.c_str()},
      {"I can't do that, but I can lower its priority instead.", nullptr, true, nullptr},
      {"I can't run it until you press Looks Good.", nullptr, true, nullptr},
      {"I cannot do it; allow admin first.", nullptr, true, nullptr},
      {"Chrome is busy. I lowered its priority.", nullptr, true, nullptr},
      {"", "Chrome pegs the CPU", false, nullptr},
      {"", "  ", false, none.c_str()},
      {"", nullptr, false, none.c_str()},
      {"I can't do that.", nullptr, false, nullptr},  // investigations are not tested for refusals
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    AgentOutput out;
    out.reply = c.reply;
    if (c.summary) {
      Diagnosis d;
      d.summary = c.summary;
      out.diagnosis = d;
    }
    const auto got = give_up_reason(out, c.desk);
    if (c.reason) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.reason);
      try {
        reject_give_up(c.desk, out);
        ADD_FAILURE() << "accepted";
      } catch (const llm::ModelRetry& e) {
        EXPECT_EQ(e.what(), std::string(c.reason));
      }
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
      EXPECT_NO_THROW(reject_give_up(c.desk, out));
    }
  }
}

TEST(GiveUp, PolicyDumpNeedsAMarkerAndNoCue) {
  EXPECT_TRUE(_policy_dump("Sorry, that is AGAINST POLICY."));
  EXPECT_TRUE(_policy_dump("I didn't run it."));
  EXPECT_FALSE(_policy_dump("Done."));
  EXPECT_FALSE(_policy_dump("I cannot, UAC blocked it."));
  EXPECT_FALSE(_policy_dump("I cannot; if you want, I will retry."));
  EXPECT_FALSE(_policy_dump("I can't. Try another pid."));
}

}  // namespace
}  // namespace vexmoor::agent
