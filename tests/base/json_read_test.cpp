/*
 * Holds parse_json to outside judges: the C library's strtod for reals, and Boost.JSON's own
 * parser for a set of accepted documents and their values. A refused text gives an empty result,
 * while a number too large or small for its kind still parses, as another kind or a limit value.
 * The last test feeds a parsed object to json_number, json_int and json_string, which answer
 * std::nullopt for an absent key or a value of the wrong kind.
 */
#include "vexmoor/base/json_read.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "vexmoor/base/record_json.hpp"

namespace vexmoor {
namespace {

double strtod_of(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Without a format argument to_chars writes the fewest digits that read back as the same double.
// That takes at most 24 characters, as in "-2.2250738585072014e-308", so the buffer always
// suffices.
std::string shortest(double d) {
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

// Reals read back bit for bit as the C library reads their text, alone and
// inside containers; Boost.JSON 1.81's own reader is one step off on some.
TEST(ParseJson, RealsAreCorrectlyRounded) {
  // Chosen around rounding edges. 9007199254740993.0 is 2^53 + 1, halfway between two doubles, and
  // goes to the even one, 9007199254740992; the long 1.000... text is exactly 1 + 2^-53 and goes
  // to 1.0. 5e-324 is the smallest subnormal.
  const char* texts[] = {
      "1844674407370915.0", "0.1", "5e-324", "1.7976931348623157e308",
      "2.2250738585072014e-308", "2.2250738585072011e-308", "-0.0", "9007199254740993.0",
      "123456789012345678901234567890.0", "0.30000000000000004", "1E+2", "-4.35e-7",
      "7.0e22", "1.00000000000000011102230246251565404236316680908203125",
      "3.141592653589793238462643383279502884197169399375105820974944"};
  for (const char* t : texts) {
    const std::string text(t);
    auto v = parse_json(text);
    ASSERT_TRUE(v && v->is_double()) << text;
    // Bits are compared because == holds -0.0 and 0.0 equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->get_double()),
              std::bit_cast<std::uint64_t>(strtod_of(text)))
        << text;
    auto in_array = parse_json("[" + text + ", {\"k\": " + text + "}]");
    ASSERT_TRUE(in_array) << text;
    EXPECT_EQ(in_array->at(0).get_double(), strtod_of(text)) << text;
    EXPECT_EQ(in_array->at(1).at("k").get_double(), strtod_of(text)) << text;
  }
}

// Any double written in its shortest form and read again is the same double.
TEST(ParseJson, RandomRealsRoundTrip) {
  std::mt19937_64 rng(20261221);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    // Random bits also give infinities and NaNs, which JSON can't write; about 1 in 2048 is
    // skipped.
    if (!std::isfinite(d)) continue;
    std::string text = shortest(d);
    // A whole value may come out as bare digits, which would parse as an integer and fail
    // is_double().
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    auto v = parse_json(text);
    ASSERT_TRUE(v && v->is_double()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v->get_double()), std::bit_cast<std::uint64_t>(d))
        << text;
    // And through the board's own writer.
    ASSERT_EQ(parse_json(dump_json(json::value(d)))->get_double(), d) << text;
    ++checked;
  }
  // Guards against a loop that skips nearly everything and so proves nothing.
  EXPECT_GT(checked, 19000);
}

TEST(ParseJson, NumbersOutOfRangeAndIntegers) {
  EXPECT_EQ(parse_json("1e999")->get_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_json("-1e999")->get_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_json("1e-999")->get_double(), 0.0);
  // Integers take the first kind that holds them: int64, then uint64, then double.
  // 18446744073709551616 is 2^64, one past uint64, and a double holds it exactly.
  EXPECT_EQ(parse_json("9223372036854775807")->get_int64(), INT64_MAX);
  EXPECT_EQ(parse_json("-9223372036854775808")->get_int64(), INT64_MIN);
  EXPECT_EQ(parse_json("18446744073709551615")->get_uint64(), UINT64_MAX);
  auto big = parse_json("18446744073709551616");
  ASSERT_TRUE(big && big->is_double());
  EXPECT_EQ(big->get_double(), 18446744073709551616.0);
}

// The same documents as Boost.JSON's parser accepts, with the same values.
TEST(ParseJson, AcceptsAndRefusesAsJson) {
  const char* good[] = {
      R"({"a":[1,-2,true,false,null,"x\u00e9\ud83d\ude00\n"],"b":{},"":[]})",
      " \t\r\n[] ", "\"just text\"", "0", "-0", "[[[[1]]]]", R"({"a":1,"a":2})",
      R"({"k\"ey":"v"})"};
  for (const char* t : good) {
    auto ours = parse_json(t);
    ASSERT_TRUE(ours) << t;
    // Comparing whole values also settles the repeated key "a": whichever entry Boost.JSON keeps
    // must be kept here.
    EXPECT_EQ(*ours, json::parse(t)) << t;
  }
  const char* bad[] = {"",       "   ",     "{",        "[1,]",     "{\"a\":1,}",
                       "[1] x",  "01",      "1.",       ".5",       "+1",
                       "NaN",    "Infinity", "[1] [2]", "// c\n1",  "\"\x01\"",
                       "'a'",    "{a:1}",   "[\"\\x\"]", "tru",     "\"\\ud800\""};
  for (const char* t : bad) EXPECT_FALSE(parse_json(t)) << t;
  // Nesting: 32 levels as Boost.JSON's default allows, 33 refused.
  EXPECT_TRUE(parse_json(std::string(32, '[') + std::string(32, ']')));
  EXPECT_FALSE(parse_json(std::string(33, '[') + std::string(33, ']')));
}

TEST(ParseJson, BuildsInTheGivenStorage) {
  unsigned char buf[4096];
  json::monotonic_resource mr(buf, sizeof buf);
  // A storage_ptr made from a raw pointer doesn't own the resource, so buf and mr are declared
  // before v and outlive it.
  json::storage_ptr sp(&mr);
  auto v = parse_json(R"({"list":[1.5,"a long enough string to need its own block"]})", sp);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->storage().get(), sp.get());
  EXPECT_EQ(v->at("list").at(0).get_double(), 1.5);
}

TEST(JsonReaders, NumbersIntegersAndStrings) {
  auto doc = *parse_json(
      R"({"i":-3,"u":18446744073709551615,"d":2.5,"s":"text","b":true,"n":null,"o":{}})");
  const auto& o = doc.get_object();
  struct Case {
    const char* key;
    std::optional<double> number;
    std::optional<std::int64_t> integer;
    std::optional<std::string_view> string;
  } cases[] = {
      {"i", -3.0, -3, std::nullopt},
      {"u", 18446744073709551615.0, std::nullopt, std::nullopt},  // beyond int64
      {"d", 2.5, std::nullopt, std::nullopt},                     // a real is no integer
      {"s", std::nullopt, std::nullopt, "text"},
      {"b", std::nullopt, std::nullopt, std::nullopt},
      {"n", std::nullopt, std::nullopt, std::nullopt},
      {"o", std::nullopt, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_number(o, c.key), c.number) << c.key;
    EXPECT_EQ(json_int(o, c.key), c.integer) << c.key;
    EXPECT_EQ(json_string(o, c.key), c.string) << c.key;
    // For "missing", if_contains returns a null pointer, so this overload must treat null as an
    // absent value.
    EXPECT_EQ(json_number(o.if_contains(c.key)), c.number) << c.key;
  }
  // Stored as unsigned, yet within int64: the value decides, not the kind it is stored as.
  EXPECT_EQ(json_int(json::value(std::uint64_t{INT64_MAX})), INT64_MAX);
  EXPECT_EQ(json_number(static_cast<const json::value*>(nullptr)), std::nullopt);
}

}  // namespace
}  // namespace vexmoor
