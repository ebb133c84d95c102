#include "vexmoor/net/request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexmoor::server {
namespace {

TEST(RequestText, PercentDecodingStrictAndLenient) {
  struct Case {
    std::string text;
    std::optional<std::string> strict;  // nullopt: refused
    std::string lenient;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a%20b%2Fc", "a b/c", "a b/c"},
      {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},  // either case of hex
      {"a+b", "a+b", "a+b"},                          // '+' is not a blank here
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"a%zz%41", std::nullopt, "a%zzA"},
      {"%4", std::nullopt, "%4"},
      {"ab%", std::nullopt, "ab%"},
      {"%%41", std::nullopt, "%A"},
      {"%41%", std::nullopt, "A%"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.strict);
    EXPECT_EQ(decode_lenient(c.text), c.lenient);
  }
}

TEST(RequestText, QueryAndFormPairs) {
  const auto pairs = parse_urlencoded("a=1&b=x+y%21&&flag&c=%zz&=v");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y!"}, {"flag", ""}, {"c", "%zz"}, {"", "v"}};
  EXPECT_EQ(pairs, want);
}

}  // namespace
}  // namespace vexmoor::server
