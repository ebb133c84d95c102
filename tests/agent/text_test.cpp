#include "vexmoor/agent/text.hpp"

#include <gtest/gtest.h>

#include "vexmoor/regex.hpp"

namespace vexmoor::agent {
namespace {

namespace json = boost::json;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xc2\xa0\xe3\x80\x80 x y\t\n\xe2\x80\xa8"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xff x \xff"), "\xff x \xff");  // stray bytes are not white space
}

TEST(Text, LowerMapsEveryLetter) {
  EXPECT_EQ(lower("ÉCOLE Ünï ΣΑΣ Привет"), "école ünï σας привет");
  EXPECT_EQ(lower("\xe2\x84\xaaILL"), "kill");             // Kelvin sign
  EXPECT_EQ(lower("\xc4\xb0"), "i\xcc\x87");               // capital I with dot
  EXPECT_EQ(lower("A\xff" "B"), "a\xff" "b");
}

// Capital sigma ends a word as the final form: a cased letter before it and
// none after, skipping case-ignorable marks such as '.' and '\''.
TEST(Text, LowerFinalSigma) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"ΟΔΟΣ.", "οδος."}, {"Σ", "σ"},         {"ΑΣ'Α", "ασ'α"},
               {"ΑΣ ΑΣ", "ας ας"}, {"1Σ", "1σ"},       {"ΑΣÿ", "ασÿ"},
               {"Α\u0301Σ", "α\u0301ς"}, {"ΑΣ\xff", "ας\xff"}};
  for (const Case& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

TEST(Text, CountsAndPrefixesCharacters) {
  EXPECT_EQ(char_count("h\xc3\xa9\xf0\x9f\x91\x8d"), 3u);
  EXPECT_EQ(char_prefix("h\xc3\xa9\xf0\x9f\x91\x8d", 2), "h\xc3\xa9");
  EXPECT_EQ(char_count("\xe2\x82"), 2u);  // truncated sequence: two stray bytes
}

// Patterns that collapse or split on white space use the same set as trim().
TEST(Text, RegexSpaceSetMatchesTrim) {
  const Regex space("\\A[" + std::string(SPACE_CHARS) + "]\\z");
  for (char32_t c = 0; c < 0x3100; ++c) {
    std::string one;
    append_utf8(one, c);
    EXPECT_EQ(space.search(one), is_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

struct FixedCase {
  double x;
  int decimals;
  std::string out;
};
class Fixed : public ::testing::TestWithParam<FixedCase> {};
TEST_P(Fixed, HalfToEven) { EXPECT_EQ(fixed(GetParam().x, GetParam().decimals), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(Table, Fixed,
                         ::testing::Values(FixedCase{0.5, 0, "0"}, FixedCase{1.5, 0, "2"},
                                           FixedCase{2.5, 0, "2"}, FixedCase{-0.4, 0, "0"},
                                           FixedCase{2.25, 1, "2.2"}, FixedCase{2.35, 1, "2.4"},
                                           FixedCase{99.96, 1, "100.0"}));

TEST(Text, TextOfValues) {
  EXPECT_EQ(text_of(json::value("a")), "a");
  EXPECT_EQ(text_of(json::value(nullptr)), "");
  EXPECT_EQ(text_of(json::value(true)), "True");
  EXPECT_EQ(text_of(json::value(4312)), "4312");
  EXPECT_EQ(text_of(json::value(1.0)), "1.0");
  EXPECT_EQ(text_at(json::object{{"k", 5}}, "missing"), "");
}

TEST(Text, LooseEqual) {
  EXPECT_TRUE(loose_equal(json::object{{"a", 1}, {"b", "x"}}, json::object{{"b", "x"}, {"a", 1.0}}));
  EXPECT_TRUE(loose_equal(json::value(true), json::value(1)));
  EXPECT_FALSE(loose_equal(json::value("1"), json::value(1)));
  EXPECT_FALSE(loose_equal(json::object{{"a", 1}}, json::object{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(loose_equal(json::value(json::array{1, json::object{{"x", 2}}}),
                          json::value(json::array{1.0, json::object{{"x", 2}}})));
}

TEST(Text, AsInt) {
  std::int64_t v = 0;
  EXPECT_TRUE(as_int(json::value(7), v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(as_int(json::value(8.0), v));
  EXPECT_EQ(v, 8);
  EXPECT_FALSE(as_int(json::value(8.5), v));
  EXPECT_FALSE(as_int(json::value("9"), v));
}

}  // namespace
}  // namespace vexmoor::agent
