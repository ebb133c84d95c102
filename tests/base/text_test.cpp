#include "vexmoor/base/text.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vexmoor/base/regex.hpp"

namespace vexmoor::text {
namespace {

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

TEST(Text, LowerKeepsBytesThatAreNotUtf8) {
  EXPECT_EQ(lower("Bad\xff\xfeNAME"), "bad\xff\xfename");
  EXPECT_EQ(lower("A\xc0\x80Z"), "a\xc0\x80z");  // overlong form kept byte for byte
}

// Process names as fingerprints carry them.
TEST(Text, LowerProcessNames) {
  struct Case {
    const char* name;
    const char* lowered;
  } cases[] = {
      {"ΣΚΑΝΕΡΣ", "σκανερς"},    // word-final capital sigma takes the final form
      {"ΟΔΟΣ 2", "οδος 2"},
      {"ΑΣ-Β", "ας-β"},
      {"ΟΔΟΣ.EXE", "οδοσ.exe"},  // "." is skipped and a letter follows: not final
      {"Σ", "σ"},                // nothing cased before it
      {"ΑΣ'Σ", "ασ'ς"},
      {"İSTANBUL", "i\u0307stanbul"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.name), c.lowered) << c.name;
}

TEST(Text, DecodesAndEncodesCodePoints) {
  const std::string_view s = "a\xc3\xa9\xf0\x9f\x91\x8d\xed\xa0\x80";
  std::size_t pos = 0;
  std::string back;
  std::vector<char32_t> got;
  while (pos < s.size()) got.push_back(next_code_point(s, pos));
  // A surrogate is not text: its three bytes come out as three replacements.
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xE9, 0x1F44D, 0xFFFD, 0xFFFD, 0xFFFD}));
  for (char32_t c : {U'a', char32_t{0xE9}, char32_t{0x1F44D}}) append_utf8(back, c);
  EXPECT_EQ(back, "a\xc3\xa9\xf0\x9f\x91\x8d");
}

}  // namespace
}  // namespace vexmoor::text
