#include "vexmoor/agent/llm/schema.hpp"
#include "vexmoor/base/models.hpp"

#include <gtest/gtest.h>

namespace vexmoor::agent::llm {
namespace {

BOOST_DEFINE_ENUM_CLASS(Speed, slow, fast)

struct Inner {
  std::string label;
  static constexpr std::array<std::string_view, 1> required_fields{"label"};
};
BOOST_DESCRIBE_STRUCT(Inner, (), (label))

struct LookArgs {
  std::int64_t pid = 0;
  std::optional<std::string> name;
  double share = 0.5;
  bool deep = false;
  Speed speed = Speed::fast;
  std::vector<std::int64_t> ids;
  std::optional<Inner> inner;
  json::object extra;
  static constexpr std::array<std::string_view, 1> required_fields{"pid"};
};
BOOST_DESCRIBE_STRUCT(LookArgs, (), (pid, name, share, deep, speed, ids, inner, extra))

TEST(Schema, DescribedArgumentsGiveTheGoldenSchemaInDeclarationOrder) {
  const std::string golden =
      R"({"type":"object","properties":{)"
      R"("pid":{"type":"integer"},)"
      R"("name":{"type":["string","null"],"default":null},)"
      R"("share":{"type":"number","default":5E-1},)"
      R"("deep":{"type":"boolean","default":false},)"
      R"("speed":{"type":"string","enum":["slow","fast"],"default":"fast"},)"
      R"("ids":{"type":"array","items":{"type":"integer"},"default":[]},)"
      R"("inner":{"anyOf":[{"type":"object","properties":{"label":{"type":"string"}},)"
      R"("required":["label"],"additionalProperties":false},{"type":"null"}],"default":null},)"
      R"("extra":{"type":"object","default":{}}},)"
      R"("required":["pid"],"additionalProperties":false})";
  EXPECT_EQ(json::serialize(json_schema<LookArgs>()), golden);
}

TEST(Schema, NoArgumentsIsAClosedEmptyObject) {
  EXPECT_EQ(json::serialize(json_schema<NoArgs>()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(Schema, AgentOutputSchemaComesFromTheRecordsOneDefinition) {
  const std::string action =
      R"({"type":"object","properties":{"action_id":{"type":"string"},)"
      R"("args":{"type":"object","default":{}},"reason":{"type":"string","default":""},)"
      R"("risk":{"type":"string","enum":["soft","quit","deep"],"default":"soft"}},)"
      R"("required":["action_id"],"additionalProperties":false})";
  const std::string diagnosis =
      R"({"type":"object","properties":{"summary":{"type":"string"},)"
      R"("severity":{"type":"string","enum":["green","yellow","red"],"default":"yellow"},)"
      R"("root_cause":{"type":"string"},"is_likely_work":{"type":"boolean","default":false},)"
      R"("question_if_unsure":{"type":["string","null"],"default":null},)"
      R"("proposed_actions":{"type":"array","items":)" + action + R"(,"default":[]},)"
      R"("primary_process":{"type":["string","null"],"default":null},)"
      R"("primary_pid":{"type":["integer","null"],"default":null}},)"
      R"("required":["summary","root_cause"],"additionalProperties":false})";
  const std::string golden =
      R"({"type":"object","properties":{"reply":{"type":"string","default":""},)"
      R"("diagnosis":{"anyOf":[)" + diagnosis + R"(,{"type":"null"}],"default":null},)"
      R"("execute_now":{"type":"array","items":)" + action + R"(,"default":[]},)"
      R"("user_imperative_clear":{"type":"boolean","default":false}},)"
      R"("additionalProperties":false})";
  EXPECT_EQ(json::serialize(json_schema<AgentOutput>()), golden);
}

}  // namespace
}  // namespace vexmoor::agent::llm
