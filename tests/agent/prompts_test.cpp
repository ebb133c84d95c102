#include "vexmoor/agent/prompts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexmoor/agent/memory.hpp"
#include "vexmoor/collector/triggers.hpp"
#include "vexmoor/platform/machine_counters.hpp"
#include "vexmoor/platform/words.hpp"
#include "vexmoor/terminal/dispatch.hpp"

namespace vexmoor::agent {
namespace {

// The prompt's first line names the system the board runs on.
const std::string PLATFORM = "Platform: " + std::string(platform::words().name) + "\n";


Sample gauges(double cpu, double ram, double disk, double util, double read_bps,
              double write_bps) {
  Sample s;
  s.ts = 1000;
  s.cpu = cpu;
  s.ram_percent = ram;
  s.disk_percent = disk;
  s.disk_util = util;
  s.disk_read_bps = read_bps;
  s.disk_write_bps = write_bps;
  return s;
}

std::size_t count_lines(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(Instructions, FixedTextsWithTheirFramingLineBreaks) {
  EXPECT_TRUE(instructions().starts_with("\nYou are the investigator for a localhost Vexmoor board.\n\n"));
  EXPECT_TRUE(instructions().ends_with("\nThe board shows diagnosis.summary; chat shows reply.\n"));
  EXPECT_EQ(count_lines(instructions()), 50u);
  EXPECT_NE(instructions().find("   Call get_recent_trend. If cpu_high_for_s / hot_for_s is below grace_seconds, this is a burst.\n"),
            std::string::npos);
  EXPECT_NE(instructions().find("need Looks Good \xF0\x9F\x91\x8D on the confirm card"), std::string::npos);
  EXPECT_TRUE(desk_instructions().starts_with(
      "\nYou are the operator on this laptop's health desk \xE2\x80\x94 a command-execution agent.\n"));
  EXPECT_TRUE(desk_instructions().ends_with("\nChat reply is always required and must be written for this turn.\n"));
  EXPECT_EQ(count_lines(desk_instructions()), 51u);
  EXPECT_NE(desk_instructions().find("- If they enabled Always run commands, skip waiting for Looks Good and run. Still\n"),
            std::string::npos);
}

// The model's instructions and terminal manual name this platform's things:
// no Windows word reaches the model on Linux, and Windows keeps its texts.
TEST(Instructions, NameThisPlatformsThings) {
  const bool win = platform::words().name == "Windows";
  const std::vector<std::string_view> foreign =
      win ? std::vector<std::string_view>{"package updates", "pkexec", "Permission denied",
                                          "systemd", "password prompt"}
          : std::vector<std::string_view>{"Windows", "Defender", "MsMpEng", "UAC", "PowerShell",
                                          "Explorer", "csrss", "lsass", "Format-Table", "CIM",
                                          "Access denied", "this PC", "Task Manager",
                                          "Search indexer", "pause Update"};
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"instructions", instructions()},
      {"desk", desk_instructions()},
      {"manual", terminal::readme()},
  };
  for (const auto& [what, text] : texts) {
    EXPECT_EQ(text.find('{'), std::string_view::npos) << what << " keeps a {key}";
    for (std::string_view word : foreign)
      EXPECT_EQ(text.find(word), std::string_view::npos) << what << " names " << word;
  }
  const auto has = [](std::string_view text, std::string_view line) {
    return text.find(line) != std::string_view::npos;
  };
  if (win) {
    EXPECT_TRUE(has(instructions(), "   (Windows Update, Defender/full scan, Search indexer).\n"));
    EXPECT_TRUE(has(instructions(),
                    "- Never quit Explorer, this app, PIDs 0\xE2\x80\x93" "4, "
                    "csrss/wininit/lsass/services, or security\n"));
    EXPECT_TRUE(has(desk_instructions(), "  composer. Windows may still prompt. Dismissing that "
                                         "prompt cancels.\n"));
    EXPECT_TRUE(has(terminal::readme(), "and a UAC prompt appears.\n"));
  } else {
    EXPECT_TRUE(has(instructions(),
                    "   (package updates, the file indexer, backup or sync jobs).\n"));
    EXPECT_TRUE(has(desk_instructions(), "command= set to the exact shell\nline."));
    EXPECT_TRUE(has(terminal::readme(), "Permission denied"));
    EXPECT_TRUE(has(terminal::readme(), "pkexec"));
  }
}

TEST(Prompt, InvestigationLines) {
  EXPECT_EQ(platform::words().name, platform::machine_counters_native() ? "Windows" : "Linux");
  const Sample s = gauges(97.4, 61.2, 48.4, 12.0, 3.4 * 1048576, 0.5 * 1048576);
  EXPECT_EQ(_prompt("trigger", "cpu_spike", "chrome at 97%", std::nullopt, &s, std::nullopt),
            PLATFORM + "Source: trigger\n"
            "Trigger: cpu_spike \xE2\x80\x94 chrome at 97%\n"
            "Gauges now: CPU 97%, RAM 61%, disk space 48% full, disk busy 12% (3.4 MB/s read, 0.5 MB/s write)\n"
            "User message: (none)\n"
            "Investigate with tools, then return AgentOutput.");
  EXPECT_EQ(_prompt("chat", "", "", std::string(""), nullptr, std::nullopt),
            PLATFORM + "Source: chat\n"
            "Trigger: none \xE2\x80\x94 none\n"
            "Gauges now: CPU ?, RAM ?, disk space ?, disk busy ?\n"
            "User message: (none)\n"
            "Investigate with tools, then return AgentOutput.");
  json::object trend{{"cpu_high_for_s", 12.0},
                     {"top_process", json::object{{"name", "node"}, {"hot_for_s", 9.5}}},
                     {"grace_seconds", 60.0}};
  EXPECT_EQ(_prompt("whats_wrong", "ask", "slow", std::string("why slow?"), nullptr, trend),
            PLATFORM + "Source: whats_wrong\n"
            "Trigger: ask \xE2\x80\x94 slow\n"
            "Gauges now: CPU ?, RAM ?, disk space ?, disk busy ?\n"
            "Load duration: CPU high 12.0s, node hot 9.5s (grace 60.0s \xE2\x80\x94 below this, prefer green)\n"
            "User message: why slow?\n"
            "Investigate with tools, then return AgentOutput.");
}

TEST(Prompt, TrendLine) {
  EXPECT_EQ(_trend_line(std::nullopt), "");
  EXPECT_EQ(_trend_line(json::object{}), "");
  // An empty ring still gives a trend.
  EXPECT_EQ(_trend_line(collector::load_trend(collector::Ring{})),
            "Load duration: CPU high 0.0s, none hot 0s (grace 60.0s \xE2\x80\x94 below this, prefer green)\n");
  EXPECT_EQ(_trend_line(json::object{{"cpu_high_for_s", 3}, {"top_process", nullptr}}),
            "Load duration: CPU high 3s, none hot 0s (grace 0s \xE2\x80\x94 below this, prefer green)\n");
  EXPECT_EQ(_seconds_text(0.25), "0.25");
  EXPECT_EQ(_seconds_text(120.0), "120.0");
}

TEST(Prompt, DeskTurn) {
  std::vector<ChatMessage> msgs(2);
  msgs[0].role = Role::user;
  msgs[0].content = "hi";
  msgs[1].role = Role::assistant;
  msgs[1].content = "hello";
  const std::string head =
      PLATFORM + "Source: chat\n"
      "Trigger: desk \xE2\x80\x94 kill chrome\n"
      "Gauges now: CPU ?, RAM ?, disk space ?, disk busy ?\n"
      "User message: kill chrome\n"
      "Investigate with tools, then return AgentOutput.";
  const std::string tail =
      "Conversation so far:\nHuman: hi\nYou: hello\n"
      "Latest human message: kill chrome\n"
      "Gauges above are for you, not for the chat. Do not mention them unless asked or you found "
      "a real problem. Use tools, then return AgentOutput with a real reply and no command dump.";
  EXPECT_EQ(_desk_prompt(msgs, "kill chrome", nullptr, std::nullopt, {}), head + "\n" + tail);
  EXPECT_EQ(_desk_prompt(msgs, "kill chrome", nullptr, std::string("timeout"), {}),
            head + "\nLast attempt failed: timeout. Recover. Do not stop.\n" + tail);
  ErrorLesson l;
  l.key = "k";
  l.error = "Access denied";
  l.fix = "run elevated";
  l.action_id = "run_command";
  const std::string lp = lesson_prompt({l});
  ASSERT_FALSE(lp.empty());
  EXPECT_EQ(_desk_prompt(msgs, "kill chrome", nullptr, std::string("x"), {l}),
            head + "\nLast attempt failed: x. Recover. Do not stop.\n" + "\n" + lp + "\n" + tail);
  EXPECT_EQ(_desk_prompt({}, "kill chrome", nullptr, std::nullopt, {l}),
            head + "\n" + lp + "\n" + "Conversation so far:\n(no earlier turns)\n" +
                tail.substr(tail.find("Latest human")));
}

}  // namespace
}  // namespace vexmoor::agent
