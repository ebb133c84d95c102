#include "vexmoor/agent/text.hpp"

#include <gtest/gtest.h>


namespace vexmoor::agent {
namespace {

namespace json = boost::json;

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
