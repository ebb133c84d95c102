/*
 * Checks Regex on UTF-8 text: matching, replacing, splitting and finding spans. A bad pattern
 * throws from the constructor, whereas bytes that aren't UTF-8 in the searched text are passed
 * through unmatched. One const object may serve several threads at once.
 */
#include "vexmoor/base/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vexmoor {
namespace {

TEST(Regex, BadPatternThrows) { EXPECT_THROW(Regex("(unclosed"), std::invalid_argument); }

TEST(Regex, LookBehindAndUnicodeClasses) {
  Regex digits(R"((?<![a-z])\d{4,}(?![a-z]))");
  // In "a12345" a match can't start right after the letter, so it takes 2345. In "12345b" it gives
  // back the 5, which stands before a letter, and takes 1234.
  EXPECT_EQ(digits.replace_all("a12345 12345b 1234", "n"), "a1n n5b n");
  Regex word(R"(\bfan\b)");
  EXPECT_TRUE(word.search("the fan."));
  EXPECT_FALSE(word.search("fan\xc3\xa9"));  // é is a word character
  EXPECT_EQ(Regex(R"(\s+)").replace_all("a\xc2\xa0\t b", " "), "a b");  // no-break space
}

TEST(Regex, SplitKeepsEmptyPieces) {
  Regex comma(",");
  EXPECT_EQ(comma.split("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(comma.split(""), (std::vector<std::string>{""}));
  EXPECT_EQ(Regex(R"(\n\s*\n)").split("a\n \n\nb"), (std::vector<std::string>{"a", "b"}));
}

TEST(Regex, EmptyMatchesAdvance) {
  Regex maybe("x*");
  // Empty matches before a, before b and at the end each give a dash; x gives one, and the empty
  // match right after it another.
  EXPECT_EQ(maybe.replace_all("abxd", "-"), "-a-b--d-");
  EXPECT_EQ(maybe.replace_all("\xc3\xa9", "-"), "-\xc3\xa9-");  // never splits a character
  auto spans = maybe.find_all("");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].begin, 0u);
}

TEST(Regex, InvalidUtf8NeverMatchesButDoesNotFail) {
  Regex any(".");
  EXPECT_NO_THROW(any.find_all("a\xff" "b"));
  EXPECT_EQ(any.replace_all("a\xff" "b", "."), ".\xff.");
}

TEST(Regex, SharedBetweenThreads) {
  static const Regex re(R"(\d+)");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (re.replace_all("a1b22c333", "#") != "a#b#c#") ++bad;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Regex, Movable) {
  Regex a("b+");
  Regex b = std::move(a);
  EXPECT_EQ(b.replace_all("abbbc", "B"), "aBc");
}

}  // namespace
}  // namespace vexmoor
