/*
 * Checks that records turn into JSON and back without loss, and that unfit input is refused with
 * the place and kind of each problem. to_object and to_json build the value and dump_json its
 * text; parse_json and from_json lead back. from_json reports failure by throwing ValidationError,
 * while try_from_json returns an empty result and adds FieldErrors to the caller's list. An
 * error's loc is a JSON array of keys and indexes leading to the bad value. Small described
 * structs exercise the compile-time name check and the integer range check.
 */
#include "vexmoor/base/models.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

using namespace vexmoor;

namespace {
// Boost.JSON objects iterate in insertion order, so this list shows the order in which to_object
// wrote the members.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}
}  // namespace

TEST(Models, FreshSessionHasEveryFieldInOrder) {
  auto o = to_object(AgentSession{});
  EXPECT_EQ(keys(o), (std::vector<std::string>{"id", "updated_at", "incident_id", "thread_key",
                                               "messages", "traces", "auto_accept",
                                               "admin_granted", "lessons", "open_error",
                                               "last_action"}));
  EXPECT_EQ(o["id"], "desk");
  EXPECT_EQ(o["thread_key"], "agent-desk");
  // Unset optional members are written as null, not left out, so the key list is the same for
  // every session.
  EXPECT_TRUE(o["open_error"].is_null());
  EXPECT_TRUE(o["last_action"].is_null());
}

TEST(Models, EmptySampleWritesEmptyContainers) {
  Sample s;
  s.ts = 1;
  auto o = to_object(s);
  EXPECT_TRUE(o["processes"].is_array() && o["processes"].get_array().empty());
  EXPECT_TRUE(o["extra"].is_object() && o["extra"].get_object().empty());
  // A whole real keeps its ".0", so the text reads back as a real and not as an integer.
  EXPECT_EQ(dump_json(o["ts"]), "1.0");
}

TEST(Models, MessageIdsAreFreshHex) {
  ChatMessage a, b;
  EXPECT_EQ(a.id.size(), 12u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.id, b.id);
}

TEST(Models, SettingsIgnoreUnknownKeysAndAcceptIntsForReals) {
  // The 3 parses as an integer and is widened to 3.0. heartbeat_seconds is absent from the input,
  // so it keeps its default of 480.
  auto s = from_json<Settings>(*parse_json(R"({"busy_mute_hours":3,"future_key":1})"));
  EXPECT_DOUBLE_EQ(s.busy_mute_hours, 3.0);
  EXPECT_EQ(s.heartbeat_seconds, 480);
  EXPECT_FALSE(to_object(s).contains("future_key"));
}

TEST(Models, IncidentRoundTripsAndStatusVocabularyIsChecked) {
  Incident inc;
  inc.id = new_id();
  inc.created_at = 10.5;
  inc.updated_at = 11;
  inc.status = IncidentStatus::fixed;
  inc.diagnosis = Diagnosis{"s", Color::red, "cause"};
  inc.primary_pid = 42;
  inc.messages.push_back(ChatMessage{.role = Role::assistant, .content = "hi"});
  auto text = dump_json(to_json(inc));
  auto back = from_json<Incident>(*parse_json(text));
  // Comparing the two texts covers all written fields at once: one that reading dropped or altered
  // would differ in the second text.
  EXPECT_EQ(dump_json(to_json(back)), text);

  // Starts from a valid record and spoils one member, so exactly one error is due.
  auto bad = to_object(inc);
  bad["status"] = "closed";
  try {
    from_json<Incident>(bad);
    FAIL() << "closed must not validate";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].type, "literal_error");
    EXPECT_EQ(json::serialize(e.errors()[0].loc), R"(["status"])");
  }
}

TEST(Models, ValidationErrorsNameEveryProblem) {
  // Each input has a single fault, so a second error would mean a fault reported twice. The loc
  // "[]" is the empty path: the document itself is not an object.
  struct Case {
    const char* json;
    const char* loc;
    const char* type;
  } cases[] = {
      {R"({"name":"x"})", R"(["pid"])", "missing"},
      {R"({"pid":"7","name":"x"})", R"(["pid"])", "int_type"},
      {R"({"pid":7.5,"name":"x"})", R"(["pid"])", "int_type"},
      {R"({"pid":7,"name":3})", R"(["name"])", "string_type"},
      {R"({"pid":7,"name":"x","hung":"yes"})", R"(["hung"])", "bool_type"},
      {R"([1])", "[]", "model_type"},
  };
  for (const auto& c : cases) {
    std::vector<FieldError> errs;
    EXPECT_FALSE(try_from_json<ProcessSnap>(*parse_json(c.json), errs)) << c.json;
    ASSERT_EQ(errs.size(), 1u) << c.json;
    EXPECT_EQ(json::serialize(errs[0].loc), c.loc) << c.json;
    EXPECT_EQ(errs[0].type, c.type) << c.json;
  }
  std::vector<FieldError> errs;
  // Reading goes on after the first problem and gathers them all. The nested one carries its full
  // path: member "processes", element 0, member "name".
  try_from_json<Sample>(*parse_json(R"({"ts":1,"processes":[{"pid":1}]})"), errs);
  std::vector<std::string> locs;
  for (auto& e : errs) locs.push_back(json::serialize(e.loc));
  EXPECT_EQ(locs, (std::vector<std::string>{R"(["cpu"])", R"(["ram_percent"])",
                                            R"(["ram_used_bytes"])", R"(["ram_total_bytes"])",
                                            R"(["disk_percent"])", R"(["processes",0,"name"])"}));
}

TEST(Models, DumpJsonEscapesAndFormatsReals) {
  json::object o;
  o["a"] = 0.25;
  o["b"] = "q\"\n\x01";
  o["c"] = 1e16;
  o["d"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dump_json(o), R"({"a":0.25,"b":"q\"\n\u0001","c":1e+16,"d":null})");
}

// A real too large for a double reads as infinity; a record would write it
// as null and could not read itself back, so reading refuses it.
TEST(Models, NonFiniteRealsAreRefused) {
  struct Case {
    const char* json;
    const char* loc;
  } cases[] = {
      {R"({"busy_mute_hours":1e999})", R"(["busy_mute_hours"])"},
      {R"({"busy_mute_hours":-1e999})", R"(["busy_mute_hours"])"},
  };
  for (const auto& c : cases) {
    std::vector<FieldError> errs;
    // parse_json itself accepts 1e999 and yields infinity; the refusal comes from the conversion
    // to the record.
    EXPECT_FALSE(try_from_json<Settings>(*parse_json(c.json), errs)) << c.json;
    ASSERT_EQ(errs.size(), 1u) << c.json;
    EXPECT_EQ(json::serialize(errs[0].loc), c.loc) << c.json;
    EXPECT_EQ(errs[0].type, "finite_number");
    EXPECT_EQ(errs[0].msg, "Input should be a finite number");
  }
  // Nested, and a value built in memory rather than parsed.
  json::object snap{{"pid", 1}, {"name", "x"}, {"cpu", std::numeric_limits<double>::quiet_NaN()}};
  // Supplies every required field, some as integers, so the NaN inside the process entry is the
  // only thing left to report.
  json::object sample{{"ts", 1.0}, {"cpu", 1}, {"ram_percent", 1},
                      {"ram_used_bytes", 1}, {"ram_total_bytes", 1}, {"disk_percent", 1},
                      {"processes", json::array{snap}}};
  std::vector<FieldError> errs;
  EXPECT_FALSE(try_from_json<Sample>(sample, errs));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(json::serialize(errs[0].loc), R"(["processes",0,"cpu"])");
  // The largest finite real is still a number.
  auto s = from_json<Settings>(*parse_json(R"({"busy_mute_hours":1.7976931348623157e308})"));
  // Pins the edge of the finite check: the maximum itself must pass.
  EXPECT_EQ(s.busy_mute_hours, std::numeric_limits<double>::max());
}

// Records written and read again keep every real exactly.
TEST(Models, RealsRoundTripExactly) {
  const double reals[] = {1844674407370915.0, 0.1, 5e-324, 2.2250738585072011e-308,
                          123456.78901234567, 1e21, 1.7976931348623157e308};
  for (double r : reals) {
    // The real under test travels in the second member, created_at.
    Rule rule{"r1", r, "p", ""};
    auto back = from_json<Rule>(*parse_json(dump_json(to_json(rule))));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.created_at), std::bit_cast<std::uint64_t>(r))
        << dump_json(json::value(r));
  }
}

namespace {
struct Misspelt {
  std::int64_t pid = 0;
  std::string name;
  // "nmae" matches no member on purpose: the check must return false for it.
  static constexpr std::array<std::string_view, 2> required_fields{"pid", "nmae"};
};
// Lists the members so their names can be compared at compile time. Boost.Describe needs this in
// the same namespace as the struct.
BOOST_DESCRIBE_STRUCT(Misspelt, (), (pid, name))
struct Spelt {
  std::int64_t pid = 0;
  std::string name;
  // Listed in another order than the members, which the check must accept.
  static constexpr std::array<std::string_view, 2> required_fields{"name", "pid"};
};
BOOST_DESCRIBE_STRUCT(Spelt, (), (pid, name))
}  // namespace

// The compile-time check every record's required fields pass.
static_assert(!required_fields_name_members<Misspelt>());
static_assert(required_fields_name_members<Spelt>());
static_assert(required_fields_name_members<Incident>());

namespace {
// Members of differing width and sign, none of them required, so a case can give just the one it
// tests.
struct Narrow {
  std::int32_t small = 0;
  std::uint16_t port = 0;
  std::uint64_t big = 0;
  static constexpr std::array<std::string_view, 0> required_fields{};
};
BOOST_DESCRIBE_STRUCT(Narrow, (), (small, port, big))
}  // namespace

// A number outside a member's range is refused, never wrapped into it.
TEST(Models, IntegersOutsideTheMembersRangeAreRefused) {
  // Values at the limits and one step outside, plus some that wrapping would disguise: 4294967297
  // is 2^32 + 1 and would become 1 in 32 bits, 65536 would become port 0, and -1 would become the
  // largest unsigned value.
  struct Case {
    const char* json;
    const char* loc;  // empty: accepted
  } cases[] = {
      {R"({"small":2147483647,"port":65535,"big":18446744073709551615})", ""},
      {R"({"small":-2147483648,"port":0})", ""},
      {R"({"small":4294967297})", R"(["small"])"},
      {R"({"small":-2147483649})", R"(["small"])"},
      {R"({"port":65536})", R"(["port"])"},
      {R"({"port":-1})", R"(["port"])"},
      {R"({"big":-1})", R"(["big"])"},
  };
  for (const auto& c : cases) {
    std::vector<FieldError> errs;
    const auto got = try_from_json<Narrow>(*parse_json(c.json), errs);
    if (std::string_view(c.loc).empty()) {
      EXPECT_TRUE(got) << c.json;
      continue;
    }
    EXPECT_FALSE(got) << c.json;
    ASSERT_EQ(errs.size(), 1u) << c.json;
    EXPECT_EQ(json::serialize(errs[0].loc), c.loc) << c.json;
    EXPECT_EQ(errs[0].type, "int_type") << c.json;
  }
  // The loop above only asks whether input is accepted; this checks that the numbers arrive
  // unchanged, the largest uint64 included.
  const auto n = from_json<Narrow>(*parse_json(R"({"small":-5,"port":8080,"big":18446744073709551615})"));
  EXPECT_EQ(n.small, -5);
  EXPECT_EQ(n.port, 8080);
  EXPECT_EQ(n.big, 18446744073709551615ull);
}
