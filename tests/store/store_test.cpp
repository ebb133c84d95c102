/*
 * Drives a Store on a real SQLite file and checks both what its methods return and what the file
 * then holds. The StoreTest fixture supplies a fresh path and raw helpers that open a second
 * connection, used to inspect columns or plant damaged and older rows. Small builders make the
 * records, and Recorder collects what the activity hook announces. The tests go from settings
 * through cards, rollups, rules, sessions, tokens and merges to threads, query plans and a killed
 * writer process. Later steps within a test often rely on rows left by earlier ones.
 */
#include "vexmoor/store/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <random>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "vexmoor/base/observability.hpp"
#include "vexmoor/db/sqlite.hpp"
#include "support/temp_dir.hpp"

// GCC 12 reports "literal" + std::to_string(n) as an overlapping memcpy
// (GCC bug 105651), a false positive.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace vexmoor {
namespace {

namespace fs = std::filesystem;

// Seconds since the epoch with a fraction, the same scale as the store's own time stamps. Tests
// take it before a call and expect the stamp to be no earlier.
double wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Holds a folder for each test but opens no Store, so a test can first put an older file in place
// or open several stores on one path. Each raw helper opens its own connection and drops it on
// return, so none stays open while the store is writing.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vexmoor::testing::make_temp_dir("vx-store");
    // The "nested" folder doesn't exist yet, so opening a Store here also shows that it makes
    // missing parents.
    path_ = dir_ / "nested" / "board.db";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form doesn't throw when something can't be deleted, so cleaning up can't turn
    // into a test failure.
    fs::remove_all(dir_, ec);
  }

  // A second connection on the same file, as another reader would have.
  SqliteConnection raw() { return SqliteConnection(path_); }

  // Gives nothing both for a missing row and for a NULL column. A test that expects NULL has to
  // know that the row exists.
  std::optional<std::string> raw_text(std::string_view sql, const std::string& key) {
    auto db = raw();
    auto st = db.prepare(sql);
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.get_opt_text(0);
  }

  // Expects a statement that yields a row. A count(*) does even on an empty table, where it gives
  // 0.
  std::int64_t raw_count(std::string_view sql) {
    auto db = raw();
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.step());
    return st.get_int(0);
  }

  // An empty b is left unbound, because binding ?2 in a statement without it is an error in
  // SQLite. A statement that does use ?2 would then see NULL, so an empty string can't be written
  // this way.
  void raw_exec(std::string_view sql, const std::string& a, const std::string& b = {}) {
    auto db = raw();
    auto st = db.prepare(sql);
    st.bind(1, a);
    if (!b.empty()) st.bind(2, b);
    st.run();
  }

  bool integrity_ok() {
    auto db = raw();
    auto st = db.prepare("PRAGMA integrity_check");
    return st.step() && st.get_text(0) == "ok";
  }

  fs::path dir_;
  fs::path path_;
};

// Both times start out equal, and messages, actions and diagnosis keep their defaults. Tests that
// need updated_at to differ set it afterwards.
Incident make_incident(const std::string& id, double created_at,
                       IncidentStatus status = IncidentStatus::open) {
  Incident x;
  x.id = id;
  x.created_at = created_at;
  x.updated_at = created_at;
  x.source = IncidentSource::trigger;
  x.trigger_kind = "cpu_spike";
  x.fingerprint = "cpu_spike:cc1plus";
  x.status = status;
  x.color = Color::yellow;
  x.summary = "Looking into it…";
  return x;
}

// Takes the figures in the order of RollupMinute's fields and leaves the process list empty. Since
// it is a run of plain doubles, a swapped pair would compile.
RollupMinute minute(double ts, double cpu, double ram_percent, double ram_used,
                    double disk_percent, double read_bps, double write_bps, double util) {
  return RollupMinute{ts, cpu, ram_percent, ram_used, disk_percent, read_bps, write_bps, util, {}};
}

// Sets only messages and thread key. The id and times stay at AgentSession's defaults, and the
// default key is the one the live desk session uses.
AgentSession session_with(std::vector<std::pair<Role, std::string>> messages,
                          std::string thread_key = "agent-desk") {
  AgentSession s;
  s.thread_key = std::move(thread_key);
  for (auto& [role, text] : messages) {
    ChatMessage m;
    m.role = role;
    m.content = text;
    s.messages.push_back(m);
  }
  return s;
}

// Records every announcement.
struct Recorder {
  // Guards events, since the hook runs inside store calls and may be entered from whichever thread
  // makes them.
  std::mutex mu;
  std::vector<std::pair<std::string, json::value>> events;
  // The returned function points back at this Recorder, so the store must not announce anything
  // after the Recorder is gone.
  ActivityHook hook() {
    return [this](const std::string& kind, const json::value& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(kind, payload);
    };
  }
  // Returns a copy made under the lock, so callers can compare it without holding the mutex.
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
};

using Kinds = std::vector<std::string>;

// ------------------------------------------------------------------ settings

TEST_F(StoreTest, FreshFileHoldsOneSettingsRowPerFieldWithTheDefaults) {
  Store store(path_);
  EXPECT_TRUE(fs::exists(path_));
  // These are the raw column texts, each a JSON value: strings carry their quotes, a missing value
  // is null, and the hours keep ".0" so they read back as a real.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"auto_fix_soft", "false"},   {"auto_fix_full", "false"},
      {"heartbeat_seconds", "480"}, {"model", "\"anthropic/claude-sonnet-4\""},
      {"rich_snapshot", "true"},    {"remote_view", "false"},
      {"busy_mute_hours", "2.0"},   {"desktop_notifications", "true"},
      {"consent_at", "null"},
      {"model_source", "\"\""},     {"model_base_url", "\"\""},
      {"model_test", "null"},
  };
  // The loop below would miss a surplus row; the fixed count of 12 catches it. A new settings
  // field needs a line above and a new number here.
  EXPECT_EQ(raw_count("SELECT count(*) FROM settings"), 12);
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(raw_text("SELECT value FROM settings WHERE key = ?1", key), value) << key;
  }
  // Comparing as JSON covers all serialized fields at once and names the differing one on failure.
  EXPECT_EQ(to_json(store.get_settings()), to_json(Settings{}));
}

TEST_F(StoreTest, RemoteViewIsFalseOnEveryReadAndWrite) {
  Store store(path_);
  // Plants a true behind the store's back, so the next line shows that reading forces the value to
  // false rather than trusting the file.
  raw_exec("UPDATE settings SET value = 'true' WHERE key = ?1", "remote_view");
  EXPECT_FALSE(store.get_settings().remote_view);

  Settings s;
  s.remote_view = true;
  s.heartbeat_seconds = 600;
  s.consent_at = 1700000000.25;
  // The other fields must come through unchanged, so forcing remote_view can't be done by falling
  // back to defaults.
  Settings back = store.put_settings(s);
  EXPECT_FALSE(back.remote_view);
  EXPECT_EQ(back.heartbeat_seconds, 600);
  EXPECT_EQ(back.consent_at, 1700000000.25);
  EXPECT_EQ(raw_text("SELECT value FROM settings WHERE key = ?1", "remote_view"), "false");
}

// The version lets a holder of older settings notice that they have changed. Only a difference is
// checked, not the size or direction of the step.
TEST_F(StoreTest, EveryWriteOfTheSettingsMovesTheirVersionAndReadsDoNot) {
  Store store(path_);
  const auto v0 = store.settings_version();
  store.get_settings();
  EXPECT_EQ(store.settings_version(), v0);
  Settings s;
  s.model_source = "server";
  s.model_base_url = "http://127.0.0.1:11434/v1";
  store.put_settings(s);
  const auto v1 = store.settings_version();
  EXPECT_NE(v1, v0);
  EXPECT_EQ(store.get_settings().model_source, "server");
  // A wipe rewrites the settings with defaults, so it has to move the version too; otherwise a
  // holder would keep "server" as the source.
  store.wipe();
  EXPECT_NE(store.settings_version(), v1);
  EXPECT_EQ(store.get_settings().model_source, "");
}

TEST_F(StoreTest, SettingsReadLenientlyButFailOnWrongTypes) {
  {
    Store store(path_);
    // Text that is not JSON is taken as itself; unknown keys are dropped.
    raw_exec("UPDATE settings SET value = 'openai/gpt-4o' WHERE key = ?1", "model");
    raw_exec("INSERT INTO settings (key, value) VALUES (?1, ?2)", "from_a_later_version", "[1]");
    Settings s = store.get_settings();
    EXPECT_EQ(s.model, "openai/gpt-4o");

    // This is valid JSON of the wrong type, unlike the bare model name above. Bare text can stand
    // in for a string, but a string can't stand in for a number, so the read fails instead of
    // using 480.
    raw_exec("UPDATE settings SET value = ?2 WHERE key = ?1", "heartbeat_seconds", "\"soon\"");
    EXPECT_THROW(store.get_settings(), StoreError);
    raw_exec("UPDATE settings SET value = ?2 WHERE key = ?1", "heartbeat_seconds", "900");
  }
  // Reopening never overwrites stored values.
  Store again(path_);
  // Opening fills in missing settings rows only. If it rewrote existing ones, this would be 480
  // again.
  EXPECT_EQ(again.get_settings().heartbeat_seconds, 900);
  EXPECT_EQ(again.get_settings().model, "openai/gpt-4o");
}

// ------------------------------------------------------------------ incidents

TEST_F(StoreTest, SavingKeepsTheFirstCreatedAtAndRefreshesUpdatedAt) {
  Store store(path_);
  Incident x = make_incident("abc123abc123", 1000.0);
  store.create_incident(x);

  Incident later = x;
  // Differs from the first 1000, so the check below can tell whether the save replaced the stored
  // creation time.
  later.created_at = 5000.0;
  later.summary = "Compiler is busy";
  double before = wall();
  Incident returned = store.save_incident(later);
  EXPECT_GE(later.updated_at, before);  // the caller's record changed
  // The stamp has to agree in three places: the caller's record, the returned one and the row read
  // back further down.
  EXPECT_EQ(returned.updated_at, later.updated_at);

  auto got = store.get_incident("abc123abc123");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->created_at, 1000.0);
  EXPECT_EQ(got->updated_at, later.updated_at);
  EXPECT_EQ(got->summary, "Compiler is busy");
}

// Fills most fields with values that differ from their defaults, so a column that is dropped or
// swapped shows up in the comparison of the whole record.
TEST_F(StoreTest, IncidentRoundTripsEveryFieldWithAsciiEscapedJsonColumns) {
  Store store(path_);
  Incident x = make_incident("full00000001", 1234.5, IncidentStatus::fixed);
  x.color = Color::red;
  x.severity = "red";
  // Mixes characters of two, three and four UTF-8 bytes, which take different paths when text is
  // escaped.
  x.root_cause = "Café indexer ☕ 🚀";
  x.is_likely_work = true;
  x.question_if_unsure = "Is this yours?";
  x.question_answered = true;
  ProposedAction a;
  a.action_id = "set_priority";
  a.args["pid"] = 42;
  a.args["name"] = "búsqueda";
  a.risk = Risk::quit;
  x.proposed_actions.push_back(a);
  x.primary_process = "SearchIndexer.exe";
  x.primary_pid = 4242;
  ChatMessage m;
  m.role = Role::assistant;
  m.content = "naïve → fixed";
  ChatBlock b;
  b.kind = BlockKind::term;
  b.command = "ls";
  m.blocks.push_back(b);
  x.messages.push_back(m);
  Diagnosis d;
  d.summary = "Indexer";
  d.root_cause = "Indexer";
  d.severity = Color::red;
  d.proposed_actions.push_back(a);
  x.diagnosis = d;
  store.create_incident(x);

  auto got = store.get_incident(x.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(to_json(*got), to_json(x));

  auto messages = raw_text("SELECT messages_json FROM incidents WHERE id = ?1", x.id);
  ASSERT_TRUE(messages);
  EXPECT_NE(messages->find("na\\u00efve \\u2192 fixed"), std::string::npos) << *messages;
  auto actions = raw_text("SELECT proposed_actions_json FROM incidents WHERE id = ?1", x.id);
  EXPECT_NE(actions->find("b\\u00fasqueda"), std::string::npos);
  // Taken as unsigned, since with a signed char the bytes from 0x80 up would be negative and pass
  // the check.
  for (unsigned char c : *messages) EXPECT_LT(c, 0x80);

  // Without a diagnosis the column is NULL.
  Incident bare = make_incident("bare00000001", 1.0);
  store.create_incident(bare);
  // The row was created just above, so no value here means that the column is NULL rather than
  // that the row is missing.
  EXPECT_EQ(raw_text("SELECT diagnosis_json FROM incidents WHERE id = ?1", bare.id), std::nullopt);
  EXPECT_FALSE(store.get_incident(bare.id)->diagnosis);
  // A JSON null there (as a file from another writer may hold) is no diagnosis too.
  raw_exec("UPDATE incidents SET diagnosis_json = 'null' WHERE id = ?1", bare.id);
  EXPECT_FALSE(store.get_incident(bare.id)->diagnosis);
  EXPECT_EQ(store.list_incidents().size(), 2u);
  EXPECT_FALSE(store.get_incident("nope"));
}

TEST_F(StoreTest, AstralCharactersBecomeSurrogatePairs) {
  EXPECT_EQ(dump_json_ascii(json::value("🚀")), "\"\\ud83d\\ude80\"");
  EXPECT_EQ(dump_json_ascii(json::value("é")), "\"\\u00e9\"");
  // The output has no spaces, and 1.0 keeps its fraction so it isn't read back as an integer.
  EXPECT_EQ(dump_json_ascii(json::parse(R"({"a":1.0,"b":[true,null]})")),
            R"({"a":1.0,"b":[true,null]})");
}

TEST_F(StoreTest, ListingsAreNewestFirstAndOpenMeansInvestigatingOrOpen) {
  Store store(path_);
  const std::vector<std::pair<double, IncidentStatus>> rows = {
      {10, IncidentStatus::resolved},      {20, IncidentStatus::open}, {30, IncidentStatus::fine},
      {40, IncidentStatus::investigating}, {50, IncidentStatus::busy}, {60, IncidentStatus::fixed},
      {70, IncidentStatus::open},
  };
  for (const auto& [t, st] : rows) {
    // The id carries the time, so "i70" in the expected lists is the card created at 70.
    store.create_incident(make_incident("i" + std::to_string(static_cast<int>(t)), t, st));
  }
  auto ids = [](const std::vector<Incident>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.id);
    return out;
  };
  EXPECT_EQ(ids(store.list_incidents()),
            (std::vector<std::string>{"i70", "i60", "i50", "i40", "i30", "i20", "i10"}));
  EXPECT_EQ(ids(store.list_incidents(2)), (std::vector<std::string>{"i70", "i60"}));
  // The investigating card at 40 counts as open. The resolved, fine, busy and fixed ones at 10,
  // 30, 50 and 60 are left out.
  EXPECT_EQ(ids(store.open_incidents()), (std::vector<std::string>{"i70", "i40", "i20"}));
}

TEST_F(StoreTest, CorruptJsonColumnFailsThatRowOnlyAndLeavesTheFileIntact) {
  Store store(path_);
  store.create_incident(make_incident("good00000001", 1.0));
  store.create_incident(make_incident("bad000000001", 2.0));
  raw_exec("UPDATE incidents SET messages_json = '[{\"role\": ' WHERE id = ?1", "bad000000001");

  // Caught by hand because the message matters: it has to name the card, the column and the
  // reason, so the damaged value can be found in the file.
  try {
    store.get_incident("bad000000001");
    FAIL() << "corrupt row read back";
  } catch (const StoreError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("bad000000001"), std::string::npos) << what;
    EXPECT_NE(what.find("messages_json"), std::string::npos) << what;
    EXPECT_NE(what.find("not valid JSON"), std::string::npos) << what;
  }
  EXPECT_TRUE(store.get_incident("good00000001"));
  // A list that meets the row fails as that row's read does.
  EXPECT_THROW(store.list_incidents(), StoreError);

  // A column that is JSON but not the record's shape fails the same way.
  raw_exec("UPDATE incidents SET diagnosis_json = '{\"summary\": 3}' WHERE id = ?1",
           "good00000001");
  EXPECT_THROW(store.get_incident("good00000001"), StoreError);

  // The store keeps working and the file is sound.
  store.log_action("set_priority", ActionSource::trigger, ActionStatus::ok);
  // A failed read must not leave a transaction or statement open that would block this later
  // write.
  EXPECT_EQ(store.list_action_log().size(), 1u);
  EXPECT_TRUE(integrity_ok());
  // The repaired row reads at once in the same Store, so the earlier failure wasn't remembered.
  raw_exec("UPDATE incidents SET messages_json = '[]' WHERE id = ?1", "bad000000001");
  EXPECT_TRUE(store.get_incident("bad000000001"));

  // Sessions: messages and traces are strict, extra_json is lenient.
  AgentSession s = session_with({{Role::user, "hello"}});
  // The user message makes this save archive the session as well, which creates the chat_threads
  // row damaged on the next line.
  store.save_agent_session(s);
  raw_exec("UPDATE chat_threads SET traces_json = 'nope' WHERE thread_key = ?1", "agent-desk");
  EXPECT_THROW(store.get_chat_thread("agent-desk"), StoreError);
  EXPECT_TRUE(integrity_ok());
}

// Reals in JSON columns read back bit for bit: Boost.JSON's own reader lands
// one step off on some of them (1844674407370915.0 came back ...915.2).
TEST_F(StoreTest, RealsInJsonColumnsReadBackExactly) {
  // Includes the smallest subnormal, a value at the border to the normal range and the largest
  // finite double, where rounding in a printer or reader is most likely to show.
  const double reals[] = {1844674407370915.0, 0.1, 5e-324, 2.2250738585072011e-308,
                          123456.78901234567, 7.0e22, 1.7976931348623157e308};
  Store store(path_);
  int n = 0;
  for (double r : reals) {
    SCOPED_TRACE(dump_json(json::value(r)));
    // Compares the stored patterns, which is stricter than ==: 0.0 and -0.0 are equal as numbers
    // but differ in bits.
    const auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };

    Settings in;
    in.busy_mute_hours = r;  // the store keeps what it is given; the API bounds it
    EXPECT_EQ(bits(store.put_settings(in).busy_mute_hours), bits(r));
    // A second Store on the same file has nothing in memory from the first, so this value must
    // have gone through the column's text.
    EXPECT_EQ(bits(Store(path_).get_settings().busy_mute_hours), bits(r));

    // n moves on here, so the first round uses id "real0" but sees n = 1 from this line on, which
    // the rollup times below depend on.
    Incident x = make_incident("real" + std::to_string(n++), 1.0);
    ProposedAction a;
    a.action_id = "set_priority";
    a.args["weight"] = r;
    x.proposed_actions.push_back(a);
    Diagnosis d;
    d.proposed_actions.push_back(a);
    // The same action goes into two columns, the list of actions and the diagnosis, since each is
    // parsed on its own.
    x.diagnosis = d;
    store.create_incident(x);
    auto got = store.get_incident(x.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(bits(got->proposed_actions.at(0).args.at("weight").as_double()), bits(r));
    EXPECT_EQ(bits(got->diagnosis->proposed_actions.at(0).args.at("weight").as_double()), bits(r));

    // The real sits at two depths. The expiry also has a column of its own in the row, while "x"
    // exists only in the payload's JSON.
    store.put_confirm("tok", json::object{{"expires", r}, {"item", json::object{{"x", r}}}});
    auto popped = store.pop_confirm("tok");
    ASSERT_TRUE(popped);
    EXPECT_EQ(bits(popped->at("expires").as_double()), bits(r));
    EXPECT_EQ(bits(popped->at("item").at("x").as_double()), bits(r));

    RollupMinute m{1000.0 + n, 1, 2, 3, 4, 5, 6, 7, {TopProcess{1, "p", r, 0}}};
    store.insert_rollup(m);
    // Each round's time is one second later than the last, so reading from this time on gives only
    // the new row, as the first entry.
    EXPECT_EQ(bits(store.samples_since(1000.0 + n).at(0).top.at(0).cpu), bits(r));
  }
}

// ------------------------------------------------------------------ rollups

TEST_F(StoreTest, RollupDeletesRowsOlderThanFourteenDaysInTheSameTransaction) {
  Store store(path_);
  // The age limit is measured from the inserted row's own time, not from the clock; otherwise
  // these times, all close to 1970, would be deleted at once.
  const double day = 86400.0;
  store.insert_rollup(minute(1000.0, 10, 20, 3e9, 50, 1, 2, 3));
  store.insert_rollup(minute(1000.0 + 1, 11, 21, 3e9, 50, 1, 2, 3));
  // Exactly 14 days after the second row: the first goes, the second stays.
  store.insert_rollup(minute(1001.0 + 14 * day, 12, 22, 3e9, 50, 1, 2, 3));
  // The third row has ts 1001 + 1209600 = 1210601, so the cut is at 1001. 1000 lies below it and
  // goes; 1001 is equal and stays.
  auto rows = store.samples_since(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ts, 1001.0);
  // 14 days and one second newer than the remaining old row removes it.
  store.insert_rollup(minute(1002.0 + 14 * day, 13, 23, 3e9, 50, 1, 2, 3));
  // The new row at 1210602 moves the cut to 1002, which now takes 1001 with it and leaves the two
  // newest.
  rows = store.samples_since(0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ts, 1001.0 + 14 * day);
}

TEST_F(StoreTest, SamplesSinceGivesEveryColumnWithTopParsedLeniently) {
  Store store(path_);
  RollupMinute first = minute(100.0, 55.5, 60.0, 1.5e9, 70.0, 100.0, 200.0, 9.0);
  first.top = {TopProcess{7, "cc1plus", 97.5, 0}, TopProcess{9, "ld", 1.0, 4096}};
  store.insert_rollup(first);
  for (double ts : {200.0, 300.0, 400.0, 500.0})
    store.insert_rollup(minute(ts, 1, 2, 3, 4, 5, 6, 7));
  // The stored payload is the top list as JSON, members in field order.
  EXPECT_EQ(raw_text("SELECT top_json FROM samples WHERE ts = CAST(?1 AS REAL)", "100"),
            "[{\"pid\":7,\"name\":\"cc1plus\",\"cpu\":97.5,\"rss\":0},"
            "{\"pid\":9,\"name\":\"ld\",\"cpu\":1.0,\"rss\":4096}]");
  // raw_exec binds text, so the key is cast to compare with a real column. The three damaged forms
  // are a missing value, broken JSON and an object where a list is expected; each reads as an
  // empty list.
  raw_exec("UPDATE samples SET top_json = NULL WHERE ts = CAST(?1 AS REAL)", "200");
  raw_exec("UPDATE samples SET top_json = '[{' WHERE ts = CAST(?1 AS REAL)", "300");
  raw_exec("UPDATE samples SET top_json = '{\"pid\":1}' WHERE ts = CAST(?1 AS REAL)", "400");
  // Entries that are not processes are left out; a missing member is its default.
  raw_exec("UPDATE samples SET top_json = '[7, {\"name\":\"a\"}, {\"name\":3}, "
           "{\"pid\":2,\"name\":\"b\"}]', cpu = NULL WHERE ts = CAST(?1 AS REAL)",
           "500");

  // The bound is inclusive: the row at exactly 100.0 is returned.
  auto rows = store.samples_since(100.0);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(dump_json(to_json(rows[0])), dump_json(to_json(first)));
  for (std::size_t i : {1u, 2u, 3u}) EXPECT_TRUE(rows[i].top.empty()) << i;
  // Of the four entries, the number 7 isn't an object and the one with name 3 has the wrong type,
  // so "a" and "b" remain, in their order.
  ASSERT_EQ(rows[4].top.size(), 2u);
  EXPECT_EQ(rows[4].top[0].name, "a");
  EXPECT_EQ(rows[4].top[0].pid, 0);
  EXPECT_EQ(rows[4].top[1].name, "b");
  EXPECT_EQ(rows[4].top[1].pid, 2);
  // NaN isn't equal to anything, itself included, so an equality check couldn't test for it.
  EXPECT_TRUE(std::isnan(rows[4].cpu));  // NULL is no value
  EXPECT_EQ(rows[4].ram_percent, 2.0);
  EXPECT_EQ(store.samples_since(450.0).size(), 1u);
  EXPECT_TRUE(store.samples_since(501.0).empty());
}

// ------------------------------------------------------------------ rules, mutes, log

TEST_F(StoreTest, RulesAndMutes) {
  Store store(path_);
  Rule a = store.add_rule("cpu_spike:cc1plus", "compiler");
  // Rules are listed by creation time. The pause keeps the two stamps apart, so the order expected
  // below doesn't depend on the clock's resolution.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Rule b = store.add_rule("hung:*");
  EXPECT_EQ(a.id.size(), 12u);
  EXPECT_NE(a.id, b.id);
  auto rules = store.list_rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, b.id);
  EXPECT_EQ(rules[1].note, "compiler");
  EXPECT_FALSE(store.delete_rule("no-such-rule"));
  // The result tells whether a row was there, so deleting the same id a second time gives false.
  EXPECT_TRUE(store.delete_rule(a.id));
  EXPECT_FALSE(store.delete_rule(a.id));
  EXPECT_EQ(store.list_rules().size(), 1u);

  const double now = 5000.0;
  store.add_mute("late", now + 200, "b");
  store.add_mute("ends-now", now);
  store.add_mute("soon", now + 100);
  store.add_mute("past", now - 1);
  // A mute has to end strictly after the given time, so "ends-now" and "past" are out. The rest
  // come soonest end first, although "late" was added before "soon".
  auto mutes = store.active_mutes(now);
  ASSERT_EQ(mutes.size(), 2u);
  EXPECT_EQ(mutes[0].pattern, "soon");
  EXPECT_EQ(mutes[1].pattern, "late");
  // 0 means the wall clock: every mute above has ended by now.
  EXPECT_TRUE(store.active_mutes().empty());
  // Ends a day from now, so it is still active against the real clock, unlike the mutes that end
  // around 5000.
  store.add_mute("tomorrow", wall() + 86400);
  EXPECT_EQ(store.active_mutes(0).size(), 1u);
  // Expired mutes stay in the table.
  EXPECT_EQ(raw_count("SELECT count(*) FROM mutes"), 5);
}

TEST_F(StoreTest, ActionLogNewestFirstWithLimit) {
  Store store(path_);
  for (int i = 0; i < 5; ++i) {
    // Only the first row names a card, so the checks at the end can tell a stored id from an
    // absent one.
    store.log_action("act" + std::to_string(i), ActionSource::chat, ActionStatus::ok,
                     i == 0 ? std::optional<std::string>("inc1") : std::nullopt, "d", "u");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto rows = store.list_action_log(3);
  // A limit has to keep the newest rows: three of act0 to act4 gives act4, act3 and act2.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].action_id, "act4");
  EXPECT_EQ(rows[2].action_id, "act2");
  auto all = store.list_action_log();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].incident_id, "inc1");
  EXPECT_EQ(all[4].detail, "d");
  EXPECT_EQ(all[4].undo_hint, "u");
  EXPECT_FALSE(all[0].incident_id);
}

// The log's source and status are kept and sent as their words, so files
// and pages from before read the same; a word the vocabulary lacks fails
// that row with a clear error.
TEST_F(StoreTest, ActionLogSourceAndStatusAreStoredAndSentAsTheirWords) {
  Store store(path_);
  const std::vector<std::tuple<ActionSource, ActionStatus, std::string, std::string>> cases{
      {ActionSource::whats_wrong, ActionStatus::need_card, "whats_wrong", "need_card"},
      {ActionSource::card_fix, ActionStatus::need_admin, "card_fix", "need_admin"},
      {ActionSource::heartbeat, ActionStatus::cancelled, "heartbeat", "cancelled"},
  };
  for (const auto& [source, status, source_word, status_word] : cases) {
    SCOPED_TRACE(source_word);
    const ActionLogRow row = store.log_action("clear_temp", source, status);
    EXPECT_EQ(raw_text("SELECT source FROM action_log WHERE id = ?1", row.id), source_word);
    EXPECT_EQ(raw_text("SELECT status FROM action_log WHERE id = ?1", row.id), status_word);
    const json::object o = to_json(row).as_object();
    EXPECT_EQ(o.at("source"), source_word.c_str());
    EXPECT_EQ(o.at("status"), status_word.c_str());
    // Going from the record to JSON and back has to give the same enum value, so the word is both
    // written and understood.
    EXPECT_EQ(from_json<ActionLogRow>(json::value(o)).status, status);
  }
  {
    // The block closes this connection before the store reads. Only one of the three rows is
    // changed, yet the whole listing fails, as it does for a damaged card.
    auto db = raw();
    db.exec_script("UPDATE action_log SET status = 'pending' WHERE source = 'heartbeat'");
  }
  try {
    store.list_action_log();
    // Reached only if nothing was thrown. It records a failure without throwing, so the handler
    // below doesn't see it.
    ADD_FAILURE() << "an unknown status read back";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("status"), std::string::npos) << e.what();
  }
}

// ------------------------------------------------------------------ hook

TEST_F(StoreTest, HookAnnouncesExactlyTheMirroredWrites) {
  Store store(path_);
  Recorder rec;
  store.set_activity_hook(rec.hook());

  struct Case {
    const char* name;
    std::function<void()> op;
    Kinds expected;
  };
  Incident x = make_incident("hook00000001", 1.0);
  // The order matters: reading the live session is silent near the end only because earlier cases
  // stored one. On an empty file that read would create and announce it.
  const std::vector<Case> cases = {
      {"create_incident", [&] { store.create_incident(x); }, {"incident"}},
      {"save_incident", [&] { store.save_incident(x); }, {"incident"}},
      {"add_rule", [&] { store.add_rule("p"); }, {"rule"}},
      {"add_mute", [&] { store.add_mute("p", 1.0); }, {"mute"}},
      {"log_action", [&] { store.log_action("a", ActionSource::chat, ActionStatus::ok); }, {"action_log"}},
      {"session without user text",
       [&] {
         // Without words from the user only the live session is written; nothing goes to the
         // archive, so there is no chat_thread event.
         store.save_agent_session(session_with({{Role::assistant, "hi"}}));
       },
       {"session"}},
      {"session with user text",
       [&] {
         store.save_agent_session(session_with({{Role::user, "why slow"}}));
       },
       {"session", "chat_thread"}},
      {"archive",
       [&] {
         store.archive_session(session_with({{Role::user, "q"}}, "k2"));
       },
       {"chat_thread"}},
      {"archive without user text",
       [&] {
         // White space doesn't count as user text, so the call writes nothing and announces
         // nothing.
         store.archive_session(session_with({{Role::user, "  "}}, "k3"));
       },
       {}},
      {"silent operations",
       [&] {
         store.delete_rule("x");
         store.get_settings();
         store.put_settings(Settings{});
         store.insert_rollup(minute(1, 1, 1, 1, 1, 1, 1, 1));
         store.put_confirm("t", json::object{{"expires", 1.0}});
         store.pop_confirm("t");
         store.clear_confirms();
         store.list_incidents();
         store.get_agent_session();  // exists by now
         // The ids of the merged rule, mute, log row, card and thread are new to the store, so
         // these merges do write. Their silence is deliberate: announcing a record that came from
         // elsewhere would send it straight back.
         Rule r{"r1", 1.0, "p", ""};
         store.merge_rule(r);
         Mute m{"m1", 9.0, "p", ""};
         store.merge_mute(m);
         ActionLogRow row{"l1", 1.0, "a", std::nullopt, ActionSource::chat, ActionStatus::ok, "", ""};
         store.merge_action_log(row);
         store.merge_incident(make_incident("merged000001", 1.0));
         store.merge_chat_thread(session_with({{Role::user, "m"}}, "k9"));
         store.merge_agent_session(session_with({{Role::user, "m"}}));
       },
       {}},
  };
  for (const auto& c : cases) {
    // Drops the events of the previous case, so each comparison sees one operation only.
    rec.clear();
    c.op();
    EXPECT_EQ(rec.kinds(), c.expected) << c.name;
  }

  // Payloads are the records' JSON objects.
  rec.clear();
  Rule r = store.add_rule("pat", "note");
  ActionLogRow row = store.log_action("a", ActionSource::chat, ActionStatus::ok);
  Incident saved = store.save_incident(x);
  // Held to the end of the test. The mutex isn't recursive, so calling rec.kinds(), or a store
  // write that announces, below this line would deadlock.
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_EQ(rec.events[0].second, to_json(r));
  EXPECT_EQ(rec.events[1].second, to_json(row));
  EXPECT_EQ(rec.events[2].second, to_json(saved));
}

TEST_F(StoreTest, WipeAnnouncesNothingAndRestoresDefaults) {
  Store store(path_);
  Recorder rec;
  store.set_activity_hook(rec.hook());
  Settings s;
  // Differs from the default, so finding the defaults after the wipe shows that this row was
  // really reset.
  s.auto_fix_soft = true;
  store.put_settings(s);
  store.create_incident(make_incident("w1", 1.0));
  store.add_rule("p");
  store.add_mute("p", wall() + 1000);
  store.log_action("a", ActionSource::chat, ActionStatus::ok);
  // Uses the current time, since rows far older than others in the table would be removed by the
  // age limit and not by the wipe.
  store.insert_rollup(minute(wall(), 1, 1, 1, 1, 1, 1, 1));
  store.save_agent_session(session_with({{Role::user, "hello"}}));
  store.put_confirm("tok", json::object{{"expires", 5.0}});
  // The setup above announced its own writes, and these must not be taken for the wipe's.
  rec.clear();

  store.wipe();
  // Checked before any read of the live session, since that could create a new one and announce
  // it.
  EXPECT_TRUE(rec.kinds().empty());
  EXPECT_EQ(to_json(store.get_settings()), to_json(Settings{}));
  EXPECT_TRUE(store.list_incidents().empty());
  EXPECT_TRUE(store.list_rules().empty());
  EXPECT_TRUE(store.active_mutes().empty());
  EXPECT_TRUE(store.list_action_log().empty());
  EXPECT_TRUE(store.samples_since(0).empty());
  EXPECT_TRUE(store.list_chat_threads().empty());
  EXPECT_FALSE(store.pop_confirm("tok"));
  // Counted through a raw connection because get_agent_session would store a new row when it finds
  // none and so spoil the check.
  EXPECT_EQ(raw_count("SELECT count(*) FROM agent_session"), 0);
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(StoreTest, FailingHookIsLoggedAndNeverFailsTheOperation) {
  Store store(path_);
  store.set_activity_hook([](const std::string& kind, const json::value&) {
    throw std::runtime_error("mirror exploded");
  });
  std::string out;
  std::mutex out_mu;
  observability::setup_logging();
  // The sink refers to two locals, so it is taken off again below before they go out of scope.
  observability::set_sink([&](std::string_view line) {
    std::lock_guard lock(out_mu);
    out += line;
  });
  ActionLogRow row = store.log_action("set_priority", ActionSource::trigger, ActionStatus::ok);
  observability::set_sink({});
  // The caller gets its row and the list holds it, so the hook runs after the write is done and
  // its failure undoes nothing.
  EXPECT_EQ(row.action_id, "set_priority");
  EXPECT_EQ(store.list_action_log().size(), 1u);
  EXPECT_NE(out.find("activity hook failed kind=action_log"), std::string::npos) << out;
  EXPECT_NE(out.find("mirror exploded"), std::string::npos) << out;
  EXPECT_NE(out.find("\"level\":\"error\""), std::string::npos) << out;

  // Not a std::exception, so the store has to catch everything to keep this away from the caller.
  store.set_activity_hook([](const std::string&, const json::value&) { throw 7; });
  EXPECT_NO_THROW(store.add_rule("p"));
  // Clearing the hook has to be allowed; a later write must not call an empty function.
  store.set_activity_hook(nullptr);
  EXPECT_NO_THROW(store.add_mute("p", 1.0));
}

TEST_F(StoreTest, CloseEndsUseWithAClearError) {
  Store store(path_);
  store.close();
  EXPECT_TRUE(store.is_closed());
  // Closing twice is harmless, so an owner needn't keep track of whether it has done so.
  EXPECT_NO_THROW(store.close());
  try {
    store.list_rules();
    FAIL() << "closed store answered";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos);
  }
  // Writes on a closed store fail with the same error type as the read above.
  EXPECT_THROW(store.log_action("a", ActionSource::confirm, ActionStatus::ok), StoreError);
}

// ------------------------------------------------------------------ migration

TEST_F(StoreTest, FileFromTheEarlierSchemaGainsTheNewColumnsAndKeepsItsRows) {
  // The raw connection opens the file before any Store exists, so the parent folder has to be made
  // here.
  fs::create_directories(path_.parent_path());
  {
    SqliteConnection old(path_);
    // These tables lack extra_json, and agent_session also lacks thread_key. Tables such as
    // settings and incidents are missing altogether. The NULL traces in the archived chat also
    // have to be accepted.
    old.exec_script(R"sql(
      CREATE TABLE agent_session (id TEXT PRIMARY KEY, updated_at REAL, incident_id TEXT,
                                  messages_json TEXT, traces_json TEXT);
      CREATE TABLE chat_threads (thread_key TEXT PRIMARY KEY, updated_at REAL,
                                 incident_id TEXT, title TEXT, messages_json TEXT,
                                 traces_json TEXT);
      CREATE TABLE rules (id TEXT PRIMARY KEY, created_at REAL, pattern TEXT, note TEXT);
      INSERT INTO agent_session VALUES ('desk', 77.5, 'inc9',
        '[{"id":"m1","role":"user","content":"old chat","blocks":[]}]', '[]');
      INSERT INTO chat_threads VALUES ('agent-desk-abc', 50.0, NULL, 'Old title',
        '[{"id":"m2","role":"user","content":"older","blocks":[]}]', NULL);
      INSERT INTO rules VALUES ('r1', 3.0, 'hung:x', 'kept');
    )sql");
  }
  // Opening is what upgrades the file, before the first read.
  Store store(path_);
  auto columns = [&](const std::string& table) {
    std::set<std::string> out;
    auto db = raw();
    auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
    st.bind(1, table);
    while (st.step()) out.insert(st.get_text(0));
    return out;
  };
  EXPECT_TRUE(columns("agent_session").count("thread_key"));
  EXPECT_TRUE(columns("agent_session").count("extra_json"));
  EXPECT_TRUE(columns("chat_threads").count("extra_json"));

  AgentSession live = store.get_agent_session();
  EXPECT_EQ(live.updated_at, 77.5);
  EXPECT_EQ(live.incident_id, "inc9");
  // The old row has no key, so the added column holds nothing and the read falls back to the
  // default one.
  EXPECT_EQ(live.thread_key, "agent-desk");
  ASSERT_EQ(live.messages.size(), 1u);
  EXPECT_EQ(live.messages[0].content, "old chat");
  EXPECT_FALSE(live.auto_accept);

  auto thread = store.get_chat_thread("agent-desk-abc");
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->thread_key, "agent-desk-abc");
  // chat_threads has no id column, so a thread read back gets the fixed id of the desk session.
  EXPECT_EQ(thread->id, "desk");
  EXPECT_TRUE(thread->traces.empty());
  ASSERT_EQ(store.list_rules().size(), 1u);
  EXPECT_EQ(store.list_rules()[0].note, "kept");
  // The old file had no settings table, so the default shows that it was created and filled.
  EXPECT_EQ(store.get_settings().heartbeat_seconds, 480);

  // Opening again is a no-op for the schema.
  store.close();
  Store again(path_);
  EXPECT_EQ(again.list_chat_threads().size(), 1u);
}

// ------------------------------------------------------------------ sessions

TEST_F(StoreTest, FirstDeskSessionIsCreatedStoredAndAnnounced) {
  Store store(path_);
  Recorder rec;
  store.set_activity_hook(rec.hook());
  double before = wall();
  // Reading an empty table isn't a plain read: it makes the default session, stores it and
  // announces it once.
  AgentSession s = store.get_agent_session();
  EXPECT_EQ(s.id, "desk");
  EXPECT_EQ(s.thread_key, "agent-desk");
  EXPECT_GE(s.updated_at, before);
  EXPECT_EQ(rec.kinds(), Kinds{"session"});
  EXPECT_EQ(raw_text("SELECT thread_key FROM agent_session WHERE id = ?1", "desk"), "agent-desk");
  rec.clear();
  AgentSession again = store.get_agent_session();
  // An equal time shows that the stored row was read, not a second default made.
  EXPECT_EQ(again.updated_at, s.updated_at);
  EXPECT_TRUE(rec.kinds().empty());
}

TEST_F(StoreTest, SessionRoundTripsIncludingTheExtraColumn) {
  Store store(path_);
  // The key differs from the default, so the live row and the archived copy both have to carry it.
  AgentSession s = session_with({{Role::user, "disk is full"}, {Role::assistant, "on it"}},
                                "agent-desk-0123456789ab");
  s.incident_id = "inc1";
  s.auto_accept = true;
  s.admin_granted = true;
  ErrorLesson l;
  l.key = "access denied";
  l.error = "Access is denied";
  l.fix = "run elevated";
  l.action_id = "stop_service";
  l.applied_count = 2;
  s.lessons.push_back(l);
  // open_error, last_action, the lessons and the two flags have no columns of their own; they
  // travel together in extra_json.
  s.open_error = FailedAttempt{"boom", "clear_temp", {}};
  ProposedAction last;
  last.action_id = "clear_temp";
  s.last_action = last;
  AgentTrace t;
  t.kind = TraceKind::retry;
  t.title = "Recovering";
  s.traces.push_back(t);
  store.save_agent_session(s);

  AgentSession live = store.get_agent_session();
  EXPECT_EQ(to_json(live), to_json(s));
  auto extra = raw_text("SELECT extra_json FROM agent_session WHERE id = ?1", "desk");
  ASSERT_TRUE(extra);
  auto parsed = json::parse(*extra).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : parsed) keys.emplace_back(kv.key());
  // Compared as a vector, so the order of the members in the stored text counts as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"auto_accept", "admin_granted", "lessons", "open_error",
                                            "last_action"}));
  // The archived copy is the same session under its key.
  auto thread = store.get_chat_thread("agent-desk-0123456789ab");
  ASSERT_TRUE(thread);
  EXPECT_EQ(to_json(*thread), to_json(s));
}

TEST_F(StoreTest, ExtraColumnIsReadLeniently) {
  Store store(path_);
  store.save_agent_session(session_with({{Role::user, "hi"}}));
  struct Case {
    const char* extra;
    bool auto_accept;
    bool admin_granted;
    std::size_t lessons;
    bool open_error;
    bool last_action;
  };
  // The flags go by truthiness: 1 and "yes" are true, 0 and "" are false. Among the lessons only
  // the complete entry survives. A bad member doesn't spoil its neighbours: "oops" gives no open
  // error, but last_action beside it is still read.
  const Case cases[] = {
      {"not json", false, false, 0, false, false},
      {"[1, 2]", false, false, 0, false, false},
      {R"({"auto_accept": 1, "admin_granted": "yes"})", true, true, 0, false, false},
      {R"({"auto_accept": 0, "admin_granted": ""})", false, false, 0, false, false},
      {R"({"lessons": [1, "x", {"key": "k", "error": "e", "fix": "f"}, {"key": 3}]})", false, false,
       1, false, false},
      {R"({"open_error": "oops", "last_action": {"action_id": "clear_temp"}})", false, false, 0,
       false, true},
      {R"({"open_error": {"error": "e", "action_id": "a"}, "last_action": []})", false, false, 0,
       true, false},
  };
  for (const auto& c : cases) {
    raw_exec("UPDATE agent_session SET extra_json = ?2 WHERE id = ?1", "desk", c.extra);
    AgentSession s = store.get_agent_session();
    EXPECT_EQ(s.auto_accept, c.auto_accept) << c.extra;
    EXPECT_EQ(s.admin_granted, c.admin_granted) << c.extra;
    EXPECT_EQ(s.lessons.size(), c.lessons) << c.extra;
    EXPECT_EQ(s.open_error.has_value(), c.open_error) << c.extra;
    EXPECT_EQ(s.last_action.has_value(), c.last_action) << c.extra;
  }
  // NULL columns: no extras, no messages, no time, the default key.
  {
    auto db = raw();
    // The row stays but nearly all its columns are empty, so the reads below test the fallbacks
    // for NULL and not the creation of a first session.
    db.prepare(
          "UPDATE agent_session SET extra_json = NULL, messages_json = NULL, "
          "traces_json = NULL, updated_at = NULL, thread_key = ''")
        .run();
  }
  AgentSession s = store.get_agent_session();
  EXPECT_TRUE(s.messages.empty());
  // A newly made session would carry the current time, so 0 shows that the emptied row itself was
  // read.
  EXPECT_EQ(s.updated_at, 0.0);
  EXPECT_EQ(s.thread_key, "agent-desk");
}

TEST_F(StoreTest, BlankUserMessageIsNotArchived) {
  Store store(path_);
  Recorder rec;
  store.set_activity_hook(rec.hook());
  store.save_agent_session(session_with({{Role::user, " \n\t "}, {Role::assistant, "Hi!"}}));
  EXPECT_EQ(rec.kinds(), Kinds{"session"});
  // The assistant's reply doesn't count either: without real user text the archive stays empty.
  EXPECT_EQ(raw_count("SELECT count(*) FROM chat_threads"), 0);
}

TEST_F(StoreTest, ThreadTitleFoldsWhiteSpaceAndKeeps72CodePoints) {
  // Each "line N" is followed by five white space characters that must fold into one space. That
  // gives 10 × 7 = 70 characters, so a title of 72 ends with two of the 60 x's.
  std::string body;
  for (int i = 0; i < 10; ++i) body += "line " + std::to_string(i) + "\r\n\t  ";
  body += std::string(60, 'x');
  ASSERT_GE(body.size(), 100u);
  std::string folded;
  for (int i = 0; i < 10; ++i) folded += "line " + std::to_string(i) + " ";
  folded += std::string(60, 'x');

  struct Case {
    std::vector<std::pair<Role, std::string>> messages;
    std::string title;
  };
  // The title is the first user message that isn't blank, with outer spaces dropped. System and
  // assistant messages are passed over, and "Chat" stands in when no user text is left.
  const std::vector<Case> cases = {
      {{{Role::user, "  " + body}}, folded.substr(0, 72)},
      {{{Role::system, "hidden"}, {Role::user, "   "}, {Role::user, "second\n\nuser"}},
       "second user"},
      {{{Role::assistant, "only me"}}, "Chat"},
      {{}, "Chat"},
      // Code points, not bytes: 80 two-byte letters give 72 letters.
      {{{Role::user,
         [] {
           std::string s;
           for (int i = 0; i < 80; ++i) s += "é";
           return s;
         }()}},
       [] {
         std::string s;
         for (int i = 0; i < 72; ++i) s += "é";
         return s;
       }()},
      // Non-breaking and ideographic spaces fold too.
      {{{Role::user,
         "a\xc2\xa0\xc2\xa0"
         "b\xe3\x80\x80"
         "c"}},
       "a b c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thread_title(session_with(c.messages).messages), c.title);
  }

  Store store(path_);
  // The list has to show the same title as thread_title gives, so the folded form is what was
  // stored with the archive.
  store.save_agent_session(session_with({{Role::user, body}}));
  auto threads = store.list_chat_threads();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].title, folded.substr(0, 72));
  EXPECT_EQ(threads[0].title.size(), 72u);
}

TEST_F(StoreTest, ArchivingTwiceKeepsOneUpdatedRow) {
  Store store(path_);
  AgentSession s = session_with({{Role::user, "first"}}, "agent-desk-aaaaaaaaaaaa");
  s.updated_at = 10.0;
  store.archive_session(s);
  // Archiving keeps the session's own time, whereas saving a card stamps a new one. The merge
  // tests rely on such times being stored as given.
  EXPECT_EQ(s.updated_at, 10.0);
  s.messages.push_back(session_with({{Role::assistant, "reply"}}).messages[0]);
  s.updated_at = 20.0;
  store.archive_session(s);
  // The thread key identifies the row, so the second call replaces the first copy instead of
  // adding another.
  EXPECT_EQ(raw_count("SELECT count(*) FROM chat_threads"), 1);
  auto thread = store.get_chat_thread("agent-desk-aaaaaaaaaaaa");
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->messages.size(), 2u);
  EXPECT_EQ(thread->updated_at, 20.0);
  // Archiving alone never touches the live session.
  EXPECT_EQ(raw_count("SELECT count(*) FROM agent_session"), 0);
}

TEST_F(StoreTest, ThreadListDumpAndReopen) {
  Store store(path_);
  // The 55 chats get keys 1000 to 1054 and times 100 to 154. The list stops at 50, so it runs from
  // 1054 down to 1005.
  for (int i = 0; i < 55; ++i) {
    AgentSession s = session_with({{Role::user, "chat " + std::to_string(i)}},
                                  "agent-desk-" + std::to_string(1000 + i));
    s.updated_at = 100.0 + i;
    s.incident_id = i == 54 ? std::optional<std::string>("inc54") : std::nullopt;
    store.archive_session(s);
  }
  auto list = store.list_chat_threads();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0].thread_key, "agent-desk-1054");
  EXPECT_EQ(list[0].title, "chat 54");
  EXPECT_EQ(list[0].updated_at, 154.0);
  EXPECT_EQ(list[0].incident_id, "inc54");
  EXPECT_EQ(list[49].thread_key, "agent-desk-1005");

  raw_exec("UPDATE chat_threads SET title = '', updated_at = NULL WHERE thread_key = ?1",
           "agent-desk-1053");
  raw_exec("UPDATE chat_threads SET title = NULL WHERE thread_key = ?1", "agent-desk-1052");
  list = store.list_chat_threads();
  // Chat 1053 would be second by its old time. Without a time it comes last of 55, so its branch
  // in the loop should not be entered.
  bool seen_null_time = false;
  for (const auto& t : list) {
    if (t.thread_key == "agent-desk-1052") {
      EXPECT_EQ(t.title, "Chat");
    }
    if (t.thread_key == "agent-desk-1053") {
      EXPECT_EQ(t.title, "Chat");
      EXPECT_EQ(t.updated_at, 0.0);
      seen_null_time = true;
    }
  }
  EXPECT_FALSE(seen_null_time);  // a NULL time sorts last, out of the 50

  EXPECT_FALSE(store.get_chat_thread("agent-desk-none"));
  EXPECT_FALSE(store.dump_chat_thread("agent-desk-none"));
  // Being outside the newest 50 doesn't hide a thread: by its key it can still be dumped.
  auto dump = store.dump_chat_thread("agent-desk-1053");
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->at("thread_key"), "agent-desk-1053");
  EXPECT_EQ(dump->at("title"), "chat 53");  // computed when the stored one is empty
  EXPECT_EQ(dump->at("updated_at").as_double(), 0.0);
  EXPECT_TRUE(dump->at("incident_id").is_null());
  EXPECT_EQ(dump->at("session").at("thread_key"), "agent-desk-1053");
  EXPECT_EQ(dump->at("session").at("id"), "desk");
  auto dump54 = store.dump_chat_thread("agent-desk-1054");
  EXPECT_EQ(dump54->at("incident_id"), "inc54");

  // Reopening an archived thread makes it the live session.
  auto thread = store.get_chat_thread("agent-desk-1010");
  ASSERT_TRUE(thread);
  // The archived copy carries its key along, so the desk continues in the old thread instead of
  // the default one.
  store.save_agent_session(*thread);
  AgentSession live = store.get_agent_session();
  EXPECT_EQ(live.thread_key, "agent-desk-1010");
  EXPECT_EQ(live.messages[0].content, "chat 10");
}

// ------------------------------------------------------------------ confirm tokens

TEST_F(StoreTest, ConfirmTokensPopOnce) {
  Store store(path_);
  EXPECT_FALSE(store.pop_confirm("never-stored"));

  json::object payload;
  payload["action"] = json::object{{"action_id", "stop_service"}};
  // The fraction .625 is exact in binary, so the equality below isn't upset by rounding.
  payload["expires"] = 1700000300.625;
  store.put_confirm("tok1", payload);
  auto got = store.pop_confirm("tok1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->at("expires").is_double());
  EXPECT_EQ(got->at("expires").as_double(), 1700000300.625);
  EXPECT_EQ(got->at("action"), payload["action"]);
  // Popping reads and deletes in one go, so a token works once.
  EXPECT_FALSE(store.pop_confirm("tok1"));

  // Replacing a token replaces payload and expiry.
  store.put_confirm("tok2", json::object{{"n", 1}, {"expires", 5}});
  store.put_confirm("tok2", json::object{{"n", 2}, {"expires", 6}});
  got = store.pop_confirm("tok2");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("n"), 2);
  // The expiry went in as the integer 6 but comes back as a real, so readers can use as_double
  // without checking the type.
  EXPECT_EQ(got->at("expires").as_double(), 6.0);

  // No expiry anywhere gives 0; a row expiry of 0 falls back to the payload's.
  store.put_confirm("tok3", json::object{{"n", 3}});
  // A payload without an expiry gets one added on the way out, so the member is there for readers
  // in any case.
  EXPECT_EQ(store.pop_confirm("tok3")->at("expires").as_double(), 0.0);
  {
    // These rows can't be made through put_confirm: one has an expiry in its payload only, one
    // isn't JSON and one is a list instead of an object.
    auto db = raw();
    db.prepare("INSERT INTO confirms VALUES ('tok4', '{\"expires\": 12.5}', 0)").run();
    db.prepare("INSERT INTO confirms VALUES ('tok5', 'not json', 99)").run();
    db.prepare("INSERT INTO confirms VALUES ('tok6', '[1]', 99)").run();
  }
  EXPECT_EQ(store.pop_confirm("tok4")->at("expires").as_double(), 12.5);
  // Unreadable payloads give none, and the token is gone all the same.
  EXPECT_FALSE(store.pop_confirm("tok5"));
  EXPECT_FALSE(store.pop_confirm("tok6"));
  // Counts the damaged rows too. A token that was removed only after a good parse would leave tok5
  // and tok6 behind.
  EXPECT_EQ(raw_count("SELECT count(*) FROM confirms"), 0);

  store.put_confirm("a", json::object{});
  store.put_confirm("b", json::object{});
  store.clear_confirms();
  EXPECT_FALSE(store.pop_confirm("a"));
  EXPECT_FALSE(store.pop_confirm("b"));
}

TEST_F(StoreTest, ConcurrentPopsOfOneTokenSucceedOnce) {
  Store store(path_);
  // A race may not show in one try, so it is repeated with a new token each time.
  for (int round = 0; round < 20; ++round) {
    std::string token = "race-" + std::to_string(round);
    store.put_confirm(token, json::object{{"expires", 1.0}});
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        if (store.pop_confirm(token)) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    // Two winners would mean that one confirmation could be used twice; none would mean that it
    // was lost.
    EXPECT_EQ(winners.load(), 1) << token;
  }
}

// ------------------------------------------------------------------ merges

TEST_F(StoreTest, MergesWriteOnlyNewerRecordsAndLocalWinsTies) {
  Store store(path_);
  Rule local = store.add_rule("local-pattern");
  // A rule has no time of change, so merging compares created_at. An equal time is refused, which
  // keeps the local pattern.
  Rule same{local.id, local.created_at, "cloud-pattern", ""};
  Rule newer{local.id, local.created_at + 1, "cloud-newer", ""};
  Rule older{local.id, local.created_at - 1, "cloud-older", ""};
  EXPECT_FALSE(store.merge_rule(same));
  EXPECT_EQ(store.list_rules()[0].pattern, "local-pattern");
  EXPECT_FALSE(store.merge_rule(older));
  EXPECT_TRUE(store.merge_rule(newer));
  EXPECT_EQ(store.list_rules()[0].pattern, "cloud-newer");
  // With no local row there is nothing to compare, so even a time of 1.0 is accepted.
  EXPECT_TRUE(store.merge_rule(Rule{"fresh-rule", 1.0, "x", ""}));
  EXPECT_EQ(store.list_rules().size(), 2u);

  // For mutes the end time decides: 100 and 50 are refused against 100, and 150 replaces it.
  Mute m = store.add_mute("p", 100.0);
  EXPECT_FALSE(store.merge_mute(Mute{m.id, 100.0, "cloud", ""}));
  EXPECT_FALSE(store.merge_mute(Mute{m.id, 50.0, "cloud", ""}));
  EXPECT_TRUE(store.merge_mute(Mute{m.id, 150.0, "cloud", ""}));
  // At 120 the local mute would already have ended, so finding one here shows that the end time
  // was replaced along with the pattern.
  EXPECT_EQ(store.active_mutes(120.0).at(0).pattern, "cloud");

  ActionLogRow row = store.log_action("a", ActionSource::chat, ActionStatus::ok);
  ActionLogRow incoming = row;
  // A changed status alone isn't enough; with the same ts the local row stays.
  incoming.status = ActionStatus::error;
  EXPECT_FALSE(store.merge_action_log(incoming));
  incoming.ts = row.ts + 1;
  incoming.detail = "from elsewhere";
  EXPECT_TRUE(store.merge_action_log(incoming));
  auto log = store.list_action_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(to_json(log[0]), to_json(incoming));

  Incident x = make_incident("merge0000001", 100.0);
  // Creating a card keeps the updated_at it is given. If it were stamped with the clock, the copy
  // with 201 below would lose.
  x.updated_at = 200.0;
  store.create_incident(x);
  Incident cloud = x;
  // An earlier creation time in the copy must not move the card in lists ordered by created_at.
  cloud.created_at = 1.0;
  cloud.summary = "cloud";
  EXPECT_FALSE(store.merge_incident(cloud));  // same updated_at
  cloud.updated_at = 201.0;
  EXPECT_TRUE(store.merge_incident(cloud));
  auto got = store.get_incident(x.id);
  EXPECT_EQ(got->summary, "cloud");
  EXPECT_EQ(got->created_at, 100.0);  // the local created_at stays
  EXPECT_EQ(got->updated_at, 201.0);
  EXPECT_TRUE(store.merge_incident(make_incident("merge0000002", 5.0)));
}

TEST_F(StoreTest, MergeChatThread) {
  Store store(path_);
  AgentSession s = session_with({{Role::user, "  why\nslow  "}}, "agent-desk-t1");
  s.updated_at = 100.0;
  // No title is passed, so it is derived from the messages, with the line break folded.
  EXPECT_TRUE(store.merge_chat_thread(s));
  EXPECT_EQ(store.list_chat_threads().at(0).title, "why slow");
  EXPECT_FALSE(store.merge_chat_thread(s, "same time"));
  s.updated_at = 101.0;
  // A title that is passed in wins over the derived one. The refused calls around it must leave
  // the stored title alone.
  EXPECT_TRUE(store.merge_chat_thread(s, "Given title"));
  EXPECT_EQ(store.list_chat_threads().at(0).title, "Given title");
  s.updated_at = 50.0;
  EXPECT_FALSE(store.merge_chat_thread(s, "older"));

  // Written even without a user message; the empty key is the default thread.
  AgentSession quiet = session_with({{Role::assistant, "hello"}}, "");
  // Low, but there is no thread under the default key yet, so it is accepted.
  quiet.updated_at = 7.0;
  EXPECT_TRUE(store.merge_chat_thread(quiet));
  auto thread = store.get_chat_thread("agent-desk");
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->messages.at(0).content, "hello");
  EXPECT_EQ(store.dump_chat_thread("agent-desk")->at("title"), "Chat");
}

TEST_F(StoreTest, MergeAgentSession) {
  Store store(path_);
  Recorder rec;
  store.set_activity_hook(rec.hook());
  // An empty live session takes even an older incoming one.
  AgentSession older = session_with({{Role::user, "from the cloud"}}, "agent-desk-cloud");
  older.updated_at = 5.0;
  EXPECT_TRUE(store.merge_agent_session(older));
  // Nothing announced, not even a default live session made on the way: the
  // mirror would send that empty session over the user's copy in the cloud.
  EXPECT_EQ(rec.kinds(), Kinds{});
  AgentSession live = store.get_agent_session();
  EXPECT_EQ(live.updated_at, 5.0);
  EXPECT_EQ(live.thread_key, "agent-desk-cloud");
  // The incoming session has user text, which a normal save would archive. A merge writes only the
  // live row.
  EXPECT_EQ(raw_count("SELECT count(*) FROM chat_threads"), 0);  // nothing archived

  // With messages: equal or older loses, newer wins.
  AgentSession same = older;
  same.messages[0].content = "same time";
  // Now the live session has messages, so its time is respected and a tie goes to the local side.
  EXPECT_FALSE(store.merge_agent_session(same));
  AgentSession newer = older;
  newer.updated_at = 6.0;
  newer.messages[0].content = "newer";
  EXPECT_TRUE(store.merge_agent_session(newer));
  EXPECT_EQ(store.get_agent_session().messages[0].content, "newer");

  // A time of 0 is stored as now; an empty id as "desk".
  {
    auto db = raw();
    // Emptied so that the next merge is accepted whatever its time; otherwise 0 would lose against
    // the stored 6.
    db.prepare("UPDATE agent_session SET messages_json = '[]'").run();
  }
  AgentSession zero = session_with({{Role::user, "zero"}});
  zero.updated_at = 0.0;
  zero.id = "";
  double before = wall();
  EXPECT_TRUE(store.merge_agent_session(zero));
  AgentSession after = store.get_agent_session();
  EXPECT_GE(after.updated_at, before);
  EXPECT_EQ(after.messages[0].content, "zero");
}

// ------------------------------------------------------------------ concurrency

TEST_F(StoreTest, ConcurrentWritersAndReadersWithAHookThatReentersTheStore) {
  Store store(path_);
  std::atomic<int> reentrant_reads{0};
  // Each kind reads the store from inside the write that announced it. If the store held its lock
  // during the call, a writer would wait for itself.
  store.set_activity_hook([&](const std::string& kind, const json::value& payload) {
    // Called outside the lock: reading back here must not deadlock.
    if (kind == "incident") {
      auto got = store.get_incident(std::string(payload.at("id").as_string()));
      if (got) ++reentrant_reads;
    } else if (kind == "action_log") {
      store.list_action_log(5);
      ++reentrant_reads;
    } else if (kind == "session") {
      store.list_chat_threads();
      ++reentrant_reads;
    }
  });

  constexpr int WRITERS = 4;
  constexpr int PER_WRITER = 40;
  // Tells the readers to stop. They run for as long as any writer does, so reads overlap with
  // writes throughout.
  std::atomic<bool> done{false};
  std::atomic<int> read_failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        // Writer and round number make each id unique, so no writer replaces another's card and
        // the totals below are exact.
        Incident x =
            make_incident("w" + std::to_string(w) + "-" + std::to_string(i), w * 1000.0 + i,
                          i % 4 == 0 ? IncidentStatus::open : IncidentStatus::resolved);
        store.save_incident(x);
        store.log_action("act", ActionSource::trigger, ActionStatus::ok, x.id);
        if (i % 10 == 0) {
          store.insert_rollup(minute(w * 1000.0 + i, 1, 2, 3, 4, 5, 6, 7));
          store.save_agent_session(session_with({{Role::user, "w" + std::to_string(w)}}));
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        try {
          store.open_incidents();
          store.list_incidents(20);
          store.samples_since(0);
          store.get_settings();
        } catch (...) {
          // An exception leaving a thread would end the whole program, so it is counted and
          // checked after the join.
          ++read_failures;
        }
      }
    });
  }
  // The writers are the first entries of the vector. Joining a reader before done is set would
  // wait forever.
  for (int w = 0; w < WRITERS; ++w) threads[w].join();
  done = true;
  for (std::size_t i = WRITERS; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(read_failures.load(), 0);
  EXPECT_EQ(store.list_incidents(1000).size(), std::size_t{WRITERS * PER_WRITER});
  // Each writer opens every fourth of its 40 cards, which is 10, so 40 of the 160 are open.
  EXPECT_EQ(store.open_incidents().size(), std::size_t{WRITERS * PER_WRITER / 4});
  EXPECT_EQ(store.list_action_log(1000).size(), std::size_t{WRITERS * PER_WRITER});
  // Every incident and log announcement read back, plus the session ones.
  EXPECT_GE(reentrant_reads.load(), 2 * WRITERS * PER_WRITER);
  EXPECT_TRUE(integrity_ok());
}

// ------------------------------------------------------------------ query plans

TEST_F(StoreTest, ListingsAndRollupsAreIndexBacked) {
  Store store(path_);
  {
    // 10,000 cards of which 20 are open, written in one go.
    auto db = raw();
    // One transaction means one commit for all the rows. Committing each of 10,000 by itself would
    // make the test very slow.
    SqliteTransaction tx(db);
    auto st = db.prepare(
        "INSERT INTO incidents (id, created_at, updated_at, source, status, color, "
        "proposed_actions_json, messages_json) VALUES (?1, ?2, ?2, 'trigger', ?3, 'yellow', "
        "'[]', '[]')");
    for (int i = 0; i < 10000; ++i) {
      // Every 500th card is open: c0, c500 and so on up to c9500, which makes 20. With so few
      // among many, a scan of the whole table would be a poor plan.
      st.bind_all("c" + std::to_string(i), static_cast<double>(i),
                  i % 500 == 0 ? "open" : "resolved");
      st.run();
      // The statement has to be reset before new values can be bound for the next row.
      st.reset();
    }
    tx.commit();
  }
  auto plan = [&](std::string_view sql) {
    auto db = raw();
    // SQLite describes how it would run the statement without running it, so parameters may stay
    // unbound.
    auto st = db.prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(sql));
    std::string out;
    while (st.step()) out += st.get_text("detail") + "\n";
    return out;
  };
  std::string recent = plan(store_sql::SELECT_INCIDENTS_RECENT);
  EXPECT_NE(recent.find("idx_incidents_created"), std::string::npos) << recent;
  // SQLite names a temporary B-tree when it has to sort. Its absence means that the index already
  // delivers newest first, so a limit can stop early.
  EXPECT_EQ(recent.find("TEMP B-TREE"), std::string::npos) << recent;
  std::string open = plan(store_sql::SELECT_INCIDENTS_OPEN);
  EXPECT_NE(open.find("USING INDEX idx_incidents_status"), std::string::npos) << open;
  std::string since = plan(store_sql::SELECT_SAMPLES_SINCE);
  EXPECT_NE(since.find("idx_samples_ts"), std::string::npos) << since;
  std::string del = plan(store_sql::DELETE_SAMPLES_BEFORE);
  EXPECT_NE(del.find("idx_samples_ts"), std::string::npos) << del;

  auto open_cards = store.open_incidents();
  ASSERT_EQ(open_cards.size(), 20u);
  EXPECT_EQ(open_cards[0].id, "c9500");
  // Called without a limit, the listing stops at 80 of the 10,000 cards.
  EXPECT_EQ(store.list_incidents().size(), 80u);
  EXPECT_EQ(store.list_incidents()[0].id, "c9999");
}

// ------------------------------------------------------------------ crash safety

// The child writes cards and log rows until killed, reporting each returned
// commit on the pipe; it never returns into the test runner.
[[noreturn]] void crash_child(const fs::path& path, int fd, int round) {
  // Runs in the forked child, so every way out is _exit, which skips the exit handlers and test
  // output inherited from the parent. The codes 3 and 4 tell a thrown error from a failed pipe
  // write.
  try {
    Store store(path);
    for (int i = 0;; ++i) {
      Incident x = make_incident("r" + std::to_string(round) + "-" + std::to_string(i), i);
      x.messages.push_back(session_with({{Role::user, std::string(200, 'm')}}).messages[0]);
      // The id goes to the pipe only after this returns, so every line the parent reads stands for
      // a commit that was already complete.
      store.save_incident(x);
      std::string line = "I " + x.id + "\n";
      if (::write(fd, line.data(), line.size()) < 0) ::_exit(4);
      ActionLogRow row = store.log_action("clear_temp", ActionSource::trigger, ActionStatus::ok, x.id, "freed 1 GB");
      line = "A " + row.id + "\n";
      if (::write(fd, line.data(), line.size()) < 0) ::_exit(4);
    }
  } catch (...) {
    ::_exit(3);
  }
}

TEST_F(StoreTest, KilledWriterLeavesEveryReturnedCommit) {
  // Kept across the rounds, which all write to one file, so each round also checks that the rows
  // of earlier ones survived later kills.
  std::set<std::string> incidents;
  std::set<std::string> actions;
  int hot_journals = 0;
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // No Store is open in the parent at this point, as each round's one is closed at its end. An
    // SQLite connection must not be carried across a fork.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      crash_child(path_, fds[1], round);
    }
    ::close(fds[1]);
    // 60, 100, 140 and 180 lines, so the file is a different size at each kill.
    const std::size_t kill_after = 60 + 40 * round;
    std::string buf;
    std::size_t lines = 0;
    bool killed = false;
    char chunk[4096];
    for (;;) {
      // Gives 0 once the child is dead and the pipe is drained. That depends on the parent having
      // closed its own copy of the write end, or this would block for good.
      ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t pos;
      // One read may bring several lines or end inside one. Whole lines are taken out and the rest
      // waits for the next read.
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        (line[0] == 'I' ? incidents : actions).insert(line.substr(2));
        ++lines;
      }
      if (!killed && lines >= kill_after) {
        // A short random wait lands the kill anywhere in the next commit,
        // often inside its journal write or sync.
        ::usleep(static_cast<useconds_t>(std::random_device{}() % 3000));
        ::kill(pid, SIGKILL);
        // The loop goes on after the kill, because ids already in the pipe are commits that have
        // to be checked too. The flag keeps the signal from being sent again.
        killed = true;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that ended by itself would mean that the store failed, not that it was interrupted,
    // so the exit code is shown.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // A journal left behind means the kill landed inside a transaction.
    if (fs::exists(path_.string() + "-journal")) ++hot_journals;

    // If a journal was left, SQLite rolls the unfinished transaction back when the file is next
    // used.
    Store store(path_);
    for (const auto& id : incidents) EXPECT_TRUE(store.get_incident(id)) << id;
    std::set<std::string> logged;
    for (const auto& row : store.list_action_log(1000000)) logged.insert(row.id);
    for (const auto& id : actions) EXPECT_TRUE(logged.count(id)) << id;
    // Reading every card would fail on one whose JSON was cut short, which the check of the file's
    // structure doesn't look at.
    EXPECT_NO_THROW(store.list_incidents(1000000));
    EXPECT_TRUE(integrity_ok());
  }
  // Cards and log rows alternate in the pipe, so even the shortest round of 60 lines reports 30
  // cards. The bound guards against a run that checked almost nothing.
  EXPECT_GE(incidents.size(), 4u * 30);
  // Only recorded, since it is a matter of chance whether a kill lands inside a transaction.
  RecordProperty("hot_journals", hot_journals);
}

}  // namespace
}  // namespace vexmoor
