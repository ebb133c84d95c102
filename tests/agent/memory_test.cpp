#include "vexmoor/agent/memory.hpp"

#include <gtest/gtest.h>

#include "vexmoor/agent/text.hpp"

namespace vexmoor::agent {
namespace {

ProposedAction action(std::string id, json::object args = {}) {
  ProposedAction a;
  a.action_id = std::move(id);
  a.args = std::move(args);
  return a;
}

ErrorLesson lesson(std::string key, std::string action_id, json::object args = {}) {
  ErrorLesson l;
  l.key = std::move(key);
  l.error = "seen: " + l.key;
  l.fix = "fixed";
  l.action_id = std::move(action_id);
  l.args = std::move(args);
  return l;
}

struct KeyCase {
  std::string in;
  std::string out;
};

class ErrorKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ErrorKey, Normalises) { EXPECT_EQ(error_key(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Rewrites, ErrorKey,
    ::testing::Values(
        KeyCase{"Access is denied (PID 4312) at C:\\Windows\\Temp\\x.log error 0x8007 code 98765",
                "access is denied (pid) at path error hex code n"},
        // only the first number follows the word
        KeyCase{"pids: 12, 13", "pid, 13"},
        KeyCase{"PID=77 failed", "pid failed"},
        KeyCase{"pid  :  9 ok", "pid ok"},
        KeyCase{"pid4312", "pid"},
        // a hex code must end at a word boundary
        KeyCase{"0x1G", "0x1g"},
        KeyCase{"code 0xDEADbeef!", "code hex!"},
        // a single slash segment is not a path
        KeyCase{"see /usr/lib/x.so and /tmp", "see path and /tmp"},
        KeyCase{"file /a/b", "file path"},
        // long numbers: not glued to a letter, as long as possible
        KeyCase{"a12345", "a1n"},
        KeyCase{"12345b", "n5b"},
        KeyCase{"123", "123"},
        KeyCase{"x_1234", "x_n"},
        KeyCase{"error at 2024-01-05 12345678", "error at n-01-05 n"},
        // Unicode digits, letters and white space
        KeyCase{"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5 digits", "n digits"},
        KeyCase{"  \xc3\x9cn\xc3\x8f  \xc3\x89RROR \t\n x  ", "\xc3\xbcn\xc3\xaf \xc3\xa9rror x"},
        // white space is what trimming counts: information separators are
        // blanks, the Mongolian vowel separator is not
        KeyCase{"a\x1f\x1f" "b  pid\x1c" "12 ok", "a b pid ok"},
        KeyCase{"c:\\dir\x1cnext", "path next"},
        KeyCase{"x\xe1\xa0\x8ey", "x\xe1\xa0\x8ey"},
        KeyCase{"", ""}, KeyCase{" \n\t ", ""}));

TEST(ErrorKeyTest, VariantsOfOneFailureShareAKey) {
  EXPECT_EQ(error_key("Access denied for pid 100 (0x80070005) at D:\\apps\\a.exe, id 123456"),
            error_key("access denied for PID 9 (0x5) at c:\\other\\b.exe, id 98765"));
  EXPECT_EQ(error_key("cannot open /var/log/app/x.log"), error_key("cannot open /tmp/y/z.txt"));
}

TEST(ErrorKeyTest, KeepsTwoHundredCharacters) {
  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "\xc3\xa9 ";  // "é " counted as 2 characters
  std::string key = error_key(long_text);
  EXPECT_EQ(char_count(key), 200u);
  EXPECT_EQ(key.back(), ' ');  // cut after the space, not inside a character
  EXPECT_EQ(char_count(error_key(std::string(500, 'x'))), 200u);
}

TEST(ErrorKeyTest, InvalidUtf8DoesNotThrow) {
  EXPECT_NO_THROW(error_key("bad \xff\xfe bytes 12345"));
  EXPECT_EQ(error_key("bad \xff bytes 12345"), "bad \xff bytes n");
}

TEST(FindLesson, MatchesByContainmentInOrder) {
  std::vector<ErrorLesson> lessons{
      lesson("access is denied", ""),  // no action: never found
      lesson("disk is full", "clear_temp"),
      lesson("access is denied", "run_command", {{"command", "x"}}),
      lesson("access is denied (pid)", "set_priority"),
  };
  auto hit = find_lesson(lessons, "Access is denied (pid 88)");
  ASSERT_TRUE(hit);
  // containment of an earlier lesson wins over the exact key that comes later
  EXPECT_EQ(hit->action_id, "run_command");

  hit = find_lesson(lessons, "The disk is full right now");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->action_id, "clear_temp");

  EXPECT_FALSE(find_lesson(lessons, "timeout"));
  EXPECT_FALSE(find_lesson(lessons, "   "));  // empty key matches nothing
  EXPECT_FALSE(find_lesson({lesson("access is denied", "")}, "access is denied"));
  // a lesson with an empty key only matches an equal key, which never happens
  EXPECT_FALSE(find_lesson({lesson("", "clear_temp")}, "whatever"));
}

TEST(RecordFailure, ReplacesTheOpenError) {
  FailedAttempt old{"old", "clear_temp", {}};
  FailedAttempt now{"  boom \n", "set_priority", {{"pid", 7}}};
  FailedAttempt got = record_failure(old, now);
  EXPECT_EQ(got.error, "boom");
  EXPECT_EQ(got.action_id, "set_priority");
  EXPECT_EQ(got.args, (json::object{{"pid", 7}}));

  got = record_failure(std::nullopt, FailedAttempt{"  ", "quit_process", {}});
  EXPECT_EQ(got.error, "error");
}

TEST(ApplyResolution, WithoutOpenErrorChangesNothing) {
  std::vector<ErrorLesson> lessons{lesson("k", "clear_temp")};
  Resolution r = apply_resolution(lessons, std::nullopt, action("set_priority"), "ok");
  ASSERT_EQ(r.lessons.size(), 1u);
  EXPECT_EQ(r.lessons[0].key, "k");
  EXPECT_FALSE(r.open_error);
}

TEST(ApplyResolution, SameCallSucceedingLeavesNoLesson) {
  FailedAttempt open{"Access is denied", "set_priority", {{"pid", 7}, {"name", "a.exe"}}};
  // same id and arguments, another member order and 7.0 for 7
  Resolution r = apply_resolution({}, open,
                                  action("set_priority", {{"name", "a.exe"}, {"pid", 7.0}}), "ok");
  EXPECT_TRUE(r.lessons.empty());
  EXPECT_FALSE(r.open_error);
}

TEST(ApplyResolution, OtherActionBecomesLessonReplacingSameKey) {
  std::vector<ErrorLesson> lessons{lesson("access is denied (pid)", "clear_temp"),
                                   lesson("disk is full", "empty_recycle_bin")};
  FailedAttempt open{"Access is denied (PID 12)", "set_priority", {{"pid", 12}}};
  ProposedAction fix = action("run_command", {{"command", "whoami"}});
  Resolution r = apply_resolution(lessons, open, fix, "  done it \n");
  EXPECT_FALSE(r.open_error);
  ASSERT_EQ(r.lessons.size(), 2u);
  EXPECT_EQ(r.lessons[0].key, "disk is full");
  const ErrorLesson& got = r.lessons[1];
  EXPECT_EQ(got.key, "access is denied (pid)");
  EXPECT_EQ(got.error, "Access is denied (PID 12)");
  EXPECT_EQ(got.fix, "done it");
  EXPECT_EQ(got.action_id, "run_command");
  EXPECT_EQ(got.args, fix.args);
  EXPECT_EQ(got.applied_count, 0);

  r = apply_resolution({}, open, fix, "   ");
  ASSERT_EQ(r.lessons.size(), 1u);
  EXPECT_EQ(r.lessons[0].fix, "Applied a known fix.");
}

TEST(LessonPrompt, ListsKnownFixes) {
  EXPECT_EQ(lesson_prompt({}), "");
  ErrorLesson a = lesson("k1", "clear_temp");
  a.error = "Disk full";
  a.fix = "Cleared temp";
  ErrorLesson b = lesson("k2", "run_command", {{"command", "net start WSearch"}});
  b.error = "Search stopped";
  b.fix = "Started it";
  ErrorLesson c = lesson("k3", "run_command", {{"command", ""}});
  c.error = "E";
  c.fix = "F";
  EXPECT_EQ(lesson_prompt({a, b, c}),
            "Known fixes in this chat. If the same error happens, apply the known fix directly.\n"
            "Say: \"This issue was seen earlier, applying the fix directly.\" Do not restart the "
            "whole troubleshooting process.\n"
            "- Error: Disk full → Fix: Cleared temp\n"
            "- Error: Search stopped → Fix: Started it via `net start WSearch`\n"
            "- Error: E → Fix: F");
}

TEST(SameAction, ComparesIdAndArguments) {
  ErrorLesson l = lesson("k", "set_priority", {{"pid", 5}, {"name", "x"}});
  EXPECT_TRUE(same_action(action("set_priority", {{"name", "x"}, {"pid", 5}}), l));
  EXPECT_FALSE(same_action(action("set_priority", {{"pid", 5}}), l));
  EXPECT_FALSE(same_action(action("quit_process", {{"pid", 5}, {"name", "x"}}), l));
  EXPECT_FALSE(same_action(action("set_priority", {{"pid", "5"}, {"name", "x"}}), l));
  EXPECT_TRUE(same_action(action("clear_temp"), lesson("k", "clear_temp")));
}

}  // namespace
}  // namespace vexmoor::agent
