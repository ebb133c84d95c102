#include "vexmoor/base/text.hpp"

#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

#include <random>
#include <vector>

#include "vexmoor/base/regex.hpp"
#include "vexmoor/platform/dirs.hpp"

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

// Letters and numbers of every script, as a user id keeps them in its folder
// name; marks, symbols and punctuation are neither.
TEST(Text, InvisibleCharactersAreRemoved) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"kill\u200B x", "kill x"},           // zero-width space
      {"a\u200C\u200Db", "ab"},            // joiners
      {"\uFEFFa\u2060b\u00AD", "ab"},     // byte-order mark, word joiner, soft hyphen
      {"a\u202Eb\u200Fc", "abc"},          // direction marks
      {"a\u034Fb\uFE0Fc", "abc"},          // other default-ignorables
      {"caf\u00e9 \u00a0x", "caf\u00e9 \u00a0x"},  // visible ones stay
      {"a\xff" "b", "a\xff" "b"},          // bytes that are not UTF-8 stay
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_invisible(c.in), c.out) << c.in;
}

TEST(Text, QuestionMarksOfEveryScript) {
  for (char32_t q : {U'?', U'\uFF1F', U'\u061F', U'\u037E', U'\u00BF', U'\u055E', U'\u1367',
                     U'\u203D', U'\u2047', U'\u2048', U'\u2049', U'\uFE56', U'\u2753',
                     U'\u2754', U'\u2E2E'})
    EXPECT_TRUE(is_question_mark(q)) << static_cast<unsigned>(q);
  for (char32_t c : {U'!', U'.', U';', U'q', U'\uFF01', U'\u00A1', U'\u3002', U'\u200B', U'\u0294'})
    EXPECT_FALSE(is_question_mark(c)) << static_cast<unsigned>(c);
}

TEST(Text, LettersAndNumbers) {
  struct Case {
    char32_t cp;
    bool alnum;
  } cases[] = {
      {U'a', true},    {U'Z', true},    {U'0', true},     {U'_', false},  {U'-', false},
      {U' ', false},   {0xE9, true},    {0x3A3, true},    {0x674E, true}, {0x0663, true},
      {0xB2, true},    {0x2167, true},  {0x2460, true},   {0x02B0, true}, {0x0301, false},
      {0x1F600, false}, {0x20AC, false}, {0xFFFD, false}, {0x00A0, false}, {0x1E900, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_alnum(c.cp), c.alnum) << std::hex << static_cast<unsigned>(c.cp);
}

// White space: the information separators count, the zero-width
// characters and the Mongolian vowel separator do not.
TEST(Text, WhiteSpaceIsPythons) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0,
                     0x1680, 0x2000, 0x2007, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x7F, 0x84, 0x180E, 0x200B, 0x2060, 0xFEFF,
                     0xFFFD, 0x10FFFF})
    EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, LowerOfLongAndMixedText) {
  // A long run, case changes that change the byte length, and stray bytes.
  std::string in, want;
  for (int i = 0; i < 500; ++i) {
    in += "\xc8\xba" "A\xe1\xba\x9e\xff";    // U+023A (2 bytes) lowers to U+2C65 (3 bytes)
    want += "\xe2\xb1\xa5" "a\xc3\x9f\xff";  // capital sharp s lowers to U+00DF
  }
  EXPECT_EQ(lower(in), want);
  EXPECT_EQ(lower(""), "");
  EXPECT_EQ(lower("plain ascii 123"), "plain ascii 123");
}

TEST(Text, AsciiHelpersForProtocolText) {
  EXPECT_EQ(trim_ascii(" \t\r\n\v\fBearer x \n"), "Bearer x");
  EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
  EXPECT_EQ(trim_ascii("   "), "");
  EXPECT_EQ(lower_ascii("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  struct Case {
    std::string_view a, b;
    bool equal, prefix;
  } cases[] = {
      {"Bearer abc", "bearer ABC", true, true}, {"Bearer abc", "BEARER ", false, true},
      {"Be", "bearer", false, false},           {"\xc3\x89", "\xc3\xa9", false, false},
      {"", "", true, true},                     {"x", "", false, true},
      {"[", "{", false, false},  // differ by the case bit, but are not letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(istarts_with_ascii(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}

// Runs a Python script with one argument and returns what it printed;
// empty when python3 is not there.
std::string run_python(const std::string& script, const std::string& arg = {}) {
  vexmoor::platform::set_env("VX_PY", script.c_str());
  vexmoor::platform::set_env("VX_ARG", arg.c_str());
  FILE* p = ::popen("python3 -c \"$VX_PY\" \"$VX_ARG\" 2>/dev/null", "r");
  std::string out;
  if (p) {
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  vexmoor::platform::unset_env("VX_PY");
  vexmoor::platform::unset_env("VX_ARG");
  return out;
}

std::string hex_of(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += {digits[c >> 4], digits[c & 15]};
  return h;
}

// Python itself as the judge: every code point both Python's and ICU's
// Unicode data assign lowers, counts as white space and as a letter or
// number exactly as str.lower(), str.isspace() and the L*/N* categories say.
TEST(TextAgainstPython, EveryAssignedCodePoint) {
  const char* script =
      "import sys,unicodedata\n"
      "w=sys.stdout.write\n"
      "for c in range(0x110000):\n"
      "  ch=chr(c); cat=unicodedata.category(ch)\n"
      "  if cat in ('Cn','Cs'): continue\n"
      "  w('%x %s %d %d\\n'%(c,ch.lower().encode().hex(),ch.isspace(),cat[0] in 'LN'))\n";
  const std::string out = run_python(script);
  if (out.empty()) GTEST_SKIP() << "python3 is not available";

  std::size_t compared = 0, mismatches = 0;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    std::string_view line(out.data() + at, end - at);
    at = end + 1;
    char lowered[64] = {};
    unsigned cp = 0;
    int space = 0, alnum = 0;
    ASSERT_EQ(std::sscanf(std::string(line).c_str(), "%x %63s %d %d", &cp, lowered, &space, &alnum),
              4)
        << line;
    if (u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) continue;  // newer than ICU's data
    std::string one;
    append_utf8(one, cp);
    ++compared;
    bool same = hex_of(lower(one)) == lowered && is_space(cp) == (space != 0) &&
                is_alnum(cp) == (alnum != 0);
    if (!same && ++mismatches <= 10) ADD_FAILURE() << "U+" << std::hex << cp << ": " << line;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(compared, 140000u);  // Unicode 14 assigns about 144,000 code points
}

// Words mixing capital sigma with cased letters, case-ignorable marks,
// digits, spaces and dotted capital I: the final-sigma context as Python
// decides it.
TEST(TextAgainstPython, SigmaInContext) {
  const char32_t alphabet[] = {0x3A3, 0x3A3, 0x391, 0x3B1, U'A', U'1', U' ', U'.', U'\'',
                               0x301, 0xAD,  0x130, 0x2E,  0x3A3, U'-', 0x1F600};
  std::mt19937 rng(7);
  std::string words;
  std::vector<std::string> inputs;
  for (int i = 0; i < 2000; ++i) {  // one argument stays well under 128 KiB
    std::string w;
    const int len = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < len; ++k) append_utf8(w, alphabet[rng() % std::size(alphabet)]);
    inputs.push_back(w);
    words += hex_of(w) + " ";
  }
  const std::string out = run_python(
      "import sys\n"
      "for h in sys.argv[1].split():\n"
      "  sys.stdout.write(bytes.fromhex(h).decode().lower().encode().hex()+' ')\n",
      words);
  if (out.empty()) GTEST_SKIP() << "python3 is not available";
  std::size_t at = 0;
  for (const std::string& w : inputs) {
    std::size_t end = out.find(' ', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(hex_of(lower(w)), out.substr(at, end - at)) << w;
    at = end + 1;
  }
}

}  // namespace
}  // namespace vexmoor::text
