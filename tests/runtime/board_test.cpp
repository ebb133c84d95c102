#include "vexmoor/runtime/board.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vexmoor/platform/process.hpp"
#include "vexmoor/store/store.hpp"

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

Watch watch(std::string fingerprint, double held = 10, double needs = 90) {
  Watch w;
  w.kind = fingerprint.substr(0, fingerprint.find(':'));
  w.fingerprint = std::move(fingerprint);
  w.what = "CPU 100 %";
  w.held_s = held;
  w.needs_s = needs;
  return w;
}

TEST(MakeBoard, TheLineNamesItsCardAndOpenCardsStandForTheirWatches) {
  Incident yellow = card(IncidentStatus::open, Color::yellow, "yellow");
  yellow.fingerprint = "cpu_sustain:make";
  Incident red = card(IncidentStatus::open, Color::red, "red");
  red.fingerprint = "hung:word";
  Incident closed = card(IncidentStatus::resolved, Color::red, "closed");
  closed.fingerprint = "core_hog:python3";
  BoardSeen seen;
  seen.watching = {watch("cpu_sustain:make"), watch("core_hog:python3"), watch("slow:make")};
  seen.exited = {{red.id, "word", 7, "word has exited"}, {closed.id, "x", 8, "x has exited"}};

  HealthBoard b = make_board({yellow, red, closed}, std::nullopt, false, false, seen);
  EXPECT_EQ(b.whats_wrong, "red");
  EXPECT_EQ(b.line_incident_id, red.id);
  // The open yellow card stands for its problem; a closed card for none.
  std::vector<std::string> watched;
  for (const Watch& w : b.watching) watched.push_back(w.fingerprint);
  EXPECT_EQ(watched, (std::vector<std::string>{"core_hog:python3", "slow:make"}));
  ASSERT_EQ(b.exited.size(), 1u);
  EXPECT_EQ(b.exited[0].incident_id, red.id);
  EXPECT_EQ(b.exited[0].text, "word has exited");

  HealthBoard quiet = make_board({closed}, std::nullopt, false, false, seen);
  EXPECT_EQ(quiet.whats_wrong, "All quiet.");
  EXPECT_FALSE(quiet.line_incident_id);
  EXPECT_EQ(quiet.watching.size(), 3u);
  EXPECT_TRUE(quiet.exited.empty());
  const json::object j = to_json(quiet).as_object();
  EXPECT_TRUE(j.at("line_incident_id").is_null());
  EXPECT_EQ(j.at("watching").as_array().size(), 3u);
}

TEST(ExitedCards, ARunningProcessAnEndedOneAndAnIdTakenSinceTheCard) {
  const std::int64_t self = platform::own_pid();
  auto with_pid = [](std::optional<std::int64_t> pid, double created_at, IncidentStatus status,
                     std::optional<std::string> name) {
    Incident i = card(status, Color::yellow, "c");
    i.created_at = created_at;
    i.primary_pid = pid;
    i.primary_process = std::move(name);
    return i;
  };
  const double now = unix_now();
  const std::vector<Incident> cards = {
      with_pid(self, now, IncidentStatus::open, "me"),                   // runs
      with_pid(0x7ffffff0, now, IncidentStatus::open, "ghost"),         // no such process
      with_pid(self, 1000.0, IncidentStatus::investigating, "old"),     // this process came later
      with_pid(std::nullopt, now, IncidentStatus::open, "nobody"),      // names no process
      with_pid(0x7ffffff0, now, IncidentStatus::fixed, "closed"),       // not open
      with_pid(0x7ffffff1, now, IncidentStatus::open, std::nullopt),    // no name
  };
  const std::vector<ExitedCard> got = exited_cards(cards);
  std::vector<std::string> texts;
  for (const ExitedCard& e : got) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"ghost has exited", "old has exited",
                                             "pid 2147483633 has exited"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].incident_id, cards[1].id);
  EXPECT_EQ(got[0].pid, 0x7ffffff0);
  EXPECT_EQ(got[1].incident_id, cards[2].id);
  EXPECT_TRUE(platform::process_started(self));
  EXPECT_FALSE(platform::process_started(0x7ffffff0));
  EXPECT_FALSE(platform::process_started(-1));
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

// Each gauge's level at the board's own thresholds, and the absolute
// figures passed through.
TEST(GaugesFromSample, LevelsAndFigures) {
  struct Case {
    double value;
    const char* level;        // cpu, ram and disk busy
    const char* disk_level;   // disk space
  };
  const Case cases[] = {
      {0, "green", "green"},         {44.9, "green", "green"}, {45, "yellow", "green"},
      {84.9, "yellow", "green"},     {85, "red", "green"},     {89.9, "red", "green"},
      {90, "red", "yellow"},         {91.9, "red", "yellow"},  {92, "red", "red"},
      {100, "red", "red"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Sample s;
    s.cpu = s.ram_percent = s.disk_percent = s.disk_util = c.value;
    s.ram_used_bytes = 3ll << 30;
    s.ram_total_bytes = 8ll << 30;
    s.system = {256ll << 30, 100ll << 30, 8, 1.5, 1.0, 0.5, 3600};
    Gauges g = gauges_from_sample(&s);
    EXPECT_EQ(g.levels.cpu, c.level);
    EXPECT_EQ(g.levels.ram, c.level);
    EXPECT_EQ(g.levels.disk_busy, c.value > 1 ? c.level : "green");
    EXPECT_EQ(g.levels.disk, c.disk_level);
    EXPECT_EQ(g.ram_used_bytes, 3ll << 30);
    EXPECT_EQ(g.ram_total_bytes, 8ll << 30);
    EXPECT_EQ(to_json(g.system), to_json(s.system));
  }
}

// ---------------------------------------------------------------- the kept text

Sample busy_sample() {
  Sample s;
  s.ts = 1700000000.5;
  s.cpu = 42.5;
  s.ram_percent = 61.0;
  s.ram_used_bytes = 5ll << 30;
  s.ram_total_bytes = 8ll << 30;
  s.disk_percent = 48.0;
  s.disk_read_bps = 1e6;
  s.hung_pids = {77};
  s.processes = {ProcessSnap{4242, "cc1plus", 97.5, 1 << 28, "running", false},
                 ProcessSnap{77, "frozen", 0.0, 1 << 20, "disk-sleep", true}};
  s.extra = json::object{{"load", json::array{1.5, 1.0, 0.0}}, {"kind", "native"}};
  return s;
}

TEST(SameSample, EveryValueCountsAndRealsBitForBit) {
  struct Case {
    const char* what;
    std::function<void(Sample&)> change;
    bool same;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"a copy", [](Sample&) {}, true},
      {"the time", [](Sample& s) { s.ts += 1; }, false},
      {"cpu", [](Sample& s) { s.cpu = 42.6; }, false},
      {"a zero and a negative zero", [](Sample& s) { s.disk_write_bps = -0.0; }, false},
      {"idle", [](Sample& s) { s.idle_seconds = 3; }, false},
      {"a hung pid", [](Sample& s) { s.hung_pids.push_back(78); }, false},
      {"a process name", [](Sample& s) { s.processes[1].name = "thawed"; }, false},
      {"a process hung flag", [](Sample& s) { s.processes[1].hung = false; }, false},
      {"the process order", [](Sample& s) { std::swap(s.processes[0], s.processes[1]); }, false},
      {"one process less", [](Sample& s) { s.processes.pop_back(); }, false},
      {"an extra real", [](Sample& s) { s.extra["load"].as_array()[0] = 1.25; }, false},
      {"an extra real and an integer", [](Sample& s) { s.extra["load"].as_array()[1] = 1; },
       false},
      {"the extra member order",
       [](Sample& s) { s.extra = json::object{{"kind", "native"}, {"load", s.extra["load"]}}; },
       false},
      {"an extra negative zero", [](Sample& s) { s.extra["load"].as_array()[2] = -0.0; }, false},
  };
  const Sample base = busy_sample();
  for (const Case& c : cases) {
    Sample other = base;
    c.change(other);
    EXPECT_EQ(same_sample(base, other), c.same) << c.what;
    EXPECT_EQ(same_sample(other, base), c.same) << c.what;
  }
  // A NaN is the same as itself (the same bits), so an unchanged sample with
  // one keeps its text.
  Sample a = base, b = base;
  a.disk_util = b.disk_util = nan;
  EXPECT_TRUE(same_sample(a, b));
}

struct KeptBoardText : ::testing::Test {
  testing::TempDir dir{"vx-board-text"};
  // The text as made from scratch, the cards read from the file.
  static std::string fresh(Store& db, const std::optional<Sample>& s, bool inv, bool ready,
                           const BoardSeen& seen) {
    return dump_json(to_json(make_board(db.open_incidents(), s, inv, ready, seen)));
  }
};

TEST_F(KeptBoardText, FollowsEveryChangeOfWhatTheBoardShows) {
  Store db(dir.path() / "a.db");
  Store other(dir.path() / "b.db");
  BoardText text;
  std::optional<Sample> sample;
  bool investigating = false;
  bool ready = false;
  BoardSeen seen;
  Store* current = &db;
  Incident worst = card(IncidentStatus::open, Color::red, "the build is eating the CPU");
  worst.created_at = 100;
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}},
      {"the first sample", [&] { sample = busy_sample(); }},
      {"a card opened", [&] { db.create_incident(worst); }},
      {"a card looked into",
       [&] {
         Incident x = card(IncidentStatus::investigating, Color::yellow);
         x.created_at = 200;
         db.create_incident(x);
       }},
      {"the card's summary changed",
       [&] {
         worst.summary = "a parallel build";
         db.save_incident(worst);
       }},
      {"a new sample", [&] { sample->cpu = 12.0; }},
      {"a sample differing only in a negative zero", [&] { sample->disk_write_bps = -0.0; }},
      {"an investigation running", [&] { investigating = true; }},
      {"a model set up", [&] { ready = true; }},
      {"a hold watched", [&] { seen.watching = {watch("core_hog:python3", 4, 180)}; }},
      {"the hold a second longer", [&] { seen.watching[0].held_s = 5; }},
      {"the card's process exited",
       [&] { seen.exited = {{worst.id, "make", 12, "make has exited"}}; }},
      {"the card resolved",
       [&] {
         worst.status = IncidentStatus::resolved;
         db.save_incident(worst);
       }},
      {"another user's database", [&] { current = &other; }},
      {"a card of the other user",
       [&] { other.create_incident(card(IncidentStatus::open, Color::yellow, "other's card")); }},
      {"back to the first user", [&] { current = &db; }},
      {"the first user's data wiped", [&] { db.wipe(); }},
      {"the sample gone", [&] { sample.reset(); }},
  };
  std::string before;
  for (const Step& s : steps) {
    s.change();
    const std::string got = text.text(*current, sample, investigating, ready, seen);
    EXPECT_EQ(got, fresh(*current, sample, investigating, ready, seen)) << s.what;
    EXPECT_NE(got, before) << s.what << ": the text did not change";
    // Asked again with nothing changed: the same text.
    EXPECT_EQ(text.text(*current, sample, investigating, ready, seen), got) << s.what;
    before = got;
  }
  EXPECT_EQ(text.text(other, sample, false, false).find("the build"), std::string::npos);
}

TEST_F(KeptBoardText, ReadsTheFileWhileTheCardsAreNotKnown) {
  Store db(dir.path() / "a.db");
  db.create_incident(card(IncidentStatus::open, Color::red, "kept"));
  BoardText text;
  (void)text.text(db, std::nullopt, false, false);
  db.close();
  // A closed file answers as it did before anything was kept: it fails.
  EXPECT_THROW(text.text(db, std::nullopt, false, false), StoreError);
}

}  // namespace
}  // namespace vexmoor
