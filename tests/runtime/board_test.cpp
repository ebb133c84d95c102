#include "vexmoor/runtime/board.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexmoor {
namespace {

Incident card(IncidentStatus status, Color color, std::string summary = {},
              std::string root_cause = {}) {
  Incident i;
  i.id = new_id();
  i.status = status;
  i.color = color;
  i.summary = std::move(summary);
  i.root_cause = std::move(root_cause);
  return i;
}

TEST(FingerprintMatches, Table) {
  struct Case {
    std::string pattern, fingerprint;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"*", "cpu_spike:chrome.exe", true},
      {"*", "heartbeat", true},
      {"*", "", false},
      {"", "cpu_spike:chrome.exe", false},
      {"", "", false},
      {"CPU_SPIKE", "cpu_spike:chrome.exe", true},
      {"cpu_spike:chrome.exe", "cpu_spike:chrome.exe", true},  // equality
      {"cpu_spike", "cpu_spike:chrome.exe", true},             // prefix
      {"chrome", "hung:chrome.exe", true},                     // bare process name
      {"Chrome", "memory_hold:chrome.exe", true},
      {"ÄRGER", "hung:ärger.exe", true},                        // beyond ASCII
      {"σκανερς", "hung:ΣΚΑΝΕΡΣ", true},                        // final sigma on both sides
      {"İ", "hung:i\u0307x", true},
      {"ärger", "hung:arger.exe", false},
      {"firefox", "cpu_spike:chrome.exe", false},
      {"cpu_spike:chrome.exe:x", "cpu_spike:chrome.exe", false},  // longer than fingerprint
      {"**", "cpu_spike:x", false},                               // only a lone "*" is a wildcard
  };
  for (const auto& c : cases)
    EXPECT_EQ(fingerprint_matches(c.pattern, c.fingerprint), c.expected)
        << "pattern='" << c.pattern << "' fingerprint='" << c.fingerprint << "'";
}

Rule rule(std::string pattern) {
  Rule r;
  r.id = new_id();
  r.pattern = std::move(pattern);
  return r;
}

Mute mute(std::string pattern, double until) {
  Mute m;
  m.id = new_id();
  m.pattern = std::move(pattern);
  m.until_ts = until;
  return m;
}

TEST(IsSilenced, Table) {
  const double now = 1000.0;
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::vector<Mute> mutes;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, std::nullopt},
      {"rule", {rule("chrome")}, {}, "fine"},
      {"active mute", {}, {mute("chrome", now + 1)}, "busy"},
      {"mute before rule", {rule("chrome")}, {mute("cpu_spike", now + 60)}, "busy"},
      {"mute ending now is over", {}, {mute("chrome", now)}, std::nullopt},
      {"expired mute, rule still fine", {rule("CPU_SPIKE")}, {mute("chrome", now - 5)}, "fine"},
      {"non-matching", {rule("firefox")}, {mute("firefox", now + 60)}, std::nullopt},
      {"empty pattern silences nothing", {rule("")}, {mute("", now + 60)}, std::nullopt},
      {"star rule", {rule("*")}, {}, "fine"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_silenced("cpu_spike:chrome.exe", c.rules, c.mutes, now), c.expected) << c.name;
}

TEST(IsSilenced, EmptyFingerprintIsNeverSilenced) {
  std::vector<Rule> rules{rule("*")};
  std::vector<Mute> mutes{mute("*", 2000)};
  EXPECT_EQ(is_silenced("", rules, mutes, 1000), std::nullopt);
}

TEST(BoardColorAndLine, Table) {
  using S = IncidentStatus;
  using C = Color;
  struct Case {
    const char* name;
    std::vector<Incident> incidents;
    Color color;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no cards", {}, C::green, "All quiet."},
      {"only closed cards",
       {card(S::resolved, C::red, "r"), card(S::fine, C::yellow, "f"), card(S::busy, C::red, "b")},
       C::green,
       "All quiet."},
      {"fixed red and open yellow",
       {card(S::fixed, C::red, "red fixed"), card(S::open, C::yellow, "yellow open")},
       C::yellow,
       "yellow open"},
      {"two open reds, newer first",
       {card(S::open, C::red, "newer"), card(S::open, C::red, "older")},
       C::red,
       "newer"},
      {"red after yellow wins the line",
       {card(S::open, C::yellow, "yellow newer"), card(S::investigating, C::red, "red older")},
       C::red,
       "red older"},
      {"investigating summary",
       {card(S::investigating, C::yellow, "Looking into it\u2026")},
       C::yellow,
       "Looking into it\u2026"},
      {"investigating without summary", {card(S::investigating, C::yellow)}, C::yellow,
       "Looking into it\u2026"},
      {"open without summary uses root cause",
       {card(S::open, C::green, "", "Disk nearly full")},
       C::green,
       "Disk nearly full"},
      {"open with nothing", {card(S::open, C::yellow)}, C::yellow, "Something looks off."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board_color(c.incidents), c.color) << c.name;
    EXPECT_EQ(board_line(c.incidents), c.line) << c.name;
  }
}

TEST(BoardLine, EllipsisIsOneCharacter) {
  std::vector<Incident> v{card(IncidentStatus::investigating, Color::red)};
  EXPECT_EQ(board_line(v), "Looking into it\xE2\x80\xA6");
}

TEST(ColorWordRank, OutsideTableRanksZero) {
  EXPECT_EQ(color_word_rank("green"), 0);
  EXPECT_EQ(color_word_rank("yellow"), 1);
  EXPECT_EQ(color_word_rank("red"), 2);
  EXPECT_EQ(color_word_rank("purple"), 0);
  EXPECT_EQ(color_word_rank(""), 0);
}

TEST(GaugesFromSample, NoSampleIsAllZero) {
  for (const Gauges& g : {gauges_from_sample(std::optional<Sample>{}),
                          gauges_from_sample(static_cast<const Sample*>(nullptr))}) {
    EXPECT_EQ(g.cpu, 0.0);
    EXPECT_EQ(g.ram, 0.0);
    EXPECT_EQ(g.disk, 0.0);
    EXPECT_EQ(g.disk_busy, 0.0);
    EXPECT_EQ(g.disk_read_bps, 0.0);
    EXPECT_EQ(g.disk_write_bps, 0.0);
  }
}

TEST(GaugesFromSample, Table) {
  struct Case {
    double util, read, write, busy;
  };
  const std::vector<Case> cases = {
      {35.5, 1000, 2000, 35.5},               // kernel busy figure preferred
      {250.0, 0, 0, 100.0},                   // capped
      {1.0, 78643200, 0, 50.0},               // 1.0 is not above 1: throughput path
      {0.0, 157286400, 157286400, 100.0},     // capped throughput
      {0.0, 0, 0, 0.0},
      {0.0, -5, 15728640, 10.0},              // negative rate ignored
  };
  for (const auto& c : cases) {
    Sample s;
    s.ts = 1.0;
    s.cpu = 42.5;
    s.ram_percent = 61.0;
    s.disk_percent = 48.0;
    s.disk_util = c.util;
    s.disk_read_bps = c.read;
    s.disk_write_bps = c.write;
    Gauges g = gauges_from_sample(std::optional<Sample>(s));
    EXPECT_DOUBLE_EQ(g.cpu, 42.5);
    EXPECT_DOUBLE_EQ(g.ram, 61.0);
    EXPECT_DOUBLE_EQ(g.disk, 48.0);
    EXPECT_DOUBLE_EQ(g.disk_read_bps, c.read);
    EXPECT_DOUBLE_EQ(g.disk_write_bps, c.write);
    EXPECT_NEAR(g.disk_busy, c.busy, 1e-9) << "util=" << c.util << " read=" << c.read;
  }
}

}  // namespace
}  // namespace vexmoor
