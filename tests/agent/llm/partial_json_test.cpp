#include "vexmoor/agent/llm/partial_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/json_growth.hpp"
#include "vexmoor/base/record_json.hpp"

namespace vexmoor::agent::llm {
namespace {

using testing::grows_into;

const char* const DOCUMENTS[] = {
    R"({"reply":"Chrome is using 80% CPU.","diagnosis":{"summary":"Chrome hot","severity":"red","root_cause":"tab","is_likely_work":false,"question_if_unsure":null,"proposed_actions":[{"action_id":"set_priority","args":{"pid":4242,"name":"chrome.exe"},"reason":"calm it","risk":"soft"}],"primary_pid":4242},"execute_now":[],"user_imperative_clear":true})",
    R"({ "reply" : "esc \"q\" \\ \/ \n\t \u00e9 \ud83d\ude00 end" , "n" : -12.5e-3 , "list" : [ true , false , null , 0 , [ ] , { } ] })",
    R"(["caf\u00e9 ☕ 漢字 😀", 1, 22, 333, {"a": [1, 2, {"b": "c"}]}])",
    R"("just text")",
};

// Reads every prefix of `text`: each value agrees with every longer prefix's
// (and so with `whole`), and the whole text reads as `whole`.
void expect_prefixes_agree(const std::string& text, const json::value& whole) {
  SCOPED_TRACE(text);
  std::optional<json::value> previous;
  std::size_t parsed = 0;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    auto v = parse_partial_json(std::string_view(text).substr(0, n));
    if (!v) {
      // Skipped prefixes only happen before anything settled.
      EXPECT_FALSE(previous.has_value()) << "prefix " << n << " lost what was read";
      continue;
    }
    ++parsed;
    EXPECT_TRUE(grows_into(*v, whole)) << "prefix " << n << ": " << json::serialize(*v);
    if (previous) {
      EXPECT_TRUE(grows_into(*previous, *v))
          << "prefix " << n << " contradicts a shorter one: " << json::serialize(*previous)
          << " then " << json::serialize(*v);
    }
    // Every string read from a prefix is valid UTF-8 (serialize would
    // still run, so check the round trip).
    EXPECT_TRUE(parse_json(json::serialize(*v)).has_value());
    previous = v;
  }
  EXPECT_GT(parsed, text.size() / 2);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(*previous, whole) << json::serialize(*previous);
}

TEST(PartialJson, EveryPrefixGivesAValueConsistentWithTheWholeAndWithLongerPrefixes) {
  for (const char* doc : DOCUMENTS) {
    auto whole = parse_json(doc);
    ASSERT_TRUE(whole.has_value()) << doc;
    expect_prefixes_agree(doc, *whole);
  }
}

// A repeated key keeps its first value: a later one would undo what shorter
// prefixes showed ("xy" cannot become 1, nor "" grow back into "xy").
TEST(PartialJson, RepeatedKeyKeepsItsFirstValueInEveryPrefixAndTheWhole) {
  struct Case {
    const char* text;
    const char* whole;
  };
  const Case cases[] = {
      {R"({"a":"xy","a":1})", R"({"a":"xy"})"},
      {R"({"a":"xy","a":"")", R"({"a":"xy"})"},
      {R"({"a":1,"b":[2],"a":{"c":3},"d":true})", R"({"a":1,"b":[2],"d":true})"},
      {R"({"o":{"k":"v","k":"w"},"o":null})", R"({"o":{"k":"v"}})"},
      {R"([{"a":true,"a":false},{"a":[1],"a":[1,2]}])", R"([{"a":true},{"a":[1]}])"},
  };
  for (const auto& c : cases) {
    auto whole = parse_json(c.whole);
    ASSERT_TRUE(whole.has_value()) << c.whole;
    expect_prefixes_agree(c.text, *whole);
    // The finished document reads the same; an unfinished one is not one.
    auto complete = parse_complete_json(c.text);
    if (parse_json(c.text)) EXPECT_EQ(complete, whole) << c.text;
    else EXPECT_FALSE(complete.has_value()) << c.text;
  }
  EXPECT_EQ(parse_complete_json(" 12 "), json::value(12));
  boost::system::error_code ec;
  EXPECT_FALSE(parse_complete_json("[1] [2]", &ec).has_value());
  EXPECT_TRUE(ec.failed());
}

TEST(PartialJson, Cases) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: nothing
  };
  const Case cases[] = {
      {"", nullptr},
      {"   ", nullptr},
      {"{", "{}"},
      {R"({"rep)", "{}"},
      {R"({"reply")", "{}"},
      {R"({"reply":)", "{}"},
      {R"({"reply":"Chrome is us)", R"({"reply":"Chrome is us"})"},
      {R"({"reply":"x","exe)", R"({"reply":"x"})"},
      {R"({"a":tr)", "{}"},
      {R"({"a":true)", R"({"a":true})"},
      {R"({"a":12)", "{}"},
      {R"({"a":12,)", R"({"a":12})"},
      {R"([1, 2)", "[1]"},
      {R"([1, 2,)", "[1,2]"},
      {R"({"s":"a\)", R"({"s":"a"})"},
      {R"({"s":"a\u00)", R"({"s":"a"})"},
      {R"({"s":"a\ud83d)", R"({"s":"a"})"},
      {R"({"s":"a\ud83d\ude00)", R"({"s":"a😀"})"},
      {"{\"s\":\"caf\xc3", R"({"s":"caf"})"},
      {R"({"a":{"b":[{"c":"d)", R"({"a":{"b":[{"c":"d"}]}})"},
      {"nul", nullptr},
      {"x", nullptr},
      {R"({"a" 1})", nullptr},
      {R"({"a":1]})", nullptr},
      {R"({"s":"\q"})", nullptr},
      {R"({"a":-})", nullptr},
      // Numbers read as the project's parser reads them, not as NaN or one
      // step off.
      {R"({"n":0e999,)", R"({"n":0.0})"},
      {R"([1844674407370915.0,)", "[1844674407370915.0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_partial_json(c.text);
    if (!c.expected) {
      EXPECT_FALSE(v.has_value()) << json::serialize(*v);
    } else {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, *parse_json(c.expected)) << json::serialize(*v);
    }
  }
}

TEST(PartialJson, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep(100000, '[');
  EXPECT_FALSE(parse_partial_json(deep).has_value());
  std::string fine(50, '[');
  EXPECT_TRUE(parse_partial_json(fine).has_value());
}

}  // namespace
}  // namespace vexmoor::agent::llm
